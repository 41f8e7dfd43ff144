/*
 * Go-compatible command-line flags. Define registers each typed flag in a map sorted by name and
 * hands out a pointer to its value field, which Parse later overwrites. Parse copies the arguments
 * into args_ and calls ParseOne until it returns false. Each call consumes one flag, and its value
 * if it takes one, from the front of args_. Errors go through Fail, which prints the message and
 * the usage and sets result_, and help sets result_ to kHelp. Bool and integer text follow
 * strconv's rules, and Usage lays out one entry per flag.
 */
#include "platform/flag/flag.h"

#include "platform/text.h"

#include <cstdio>
#include <optional>
#include <stdexcept>

namespace platform::flag {

namespace {

using platform::Quote;

// The texts Go's flag package reports for a value it cannot take.
constexpr std::string_view kParseError = "parse error";
// Returned by ParseInt when the digits exceed the signed 64-bit limit for the sign given.
constexpr std::string_view kRangeError = "value out of range";

// Like strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view s) {
  // Only these exact spellings are accepted; "yes" or "TrUe" give nullopt.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// For ASCII letters this gives the lowercase letter. Every caller then checks the result against a
// letter range, which only letters can reach.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Go accepts '_' only between digits (a base prefix counts as a digit).
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  size_t i = 0;
  // A base prefix sets saw to '0', so "0x_1F" is allowed. At the start, saw is '^', so "_1" is
  // rejected.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A non-digit right after '_' is rejected, and the final check rejects a trailing '_': "1_"
    // and "1__2" both fail.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Like strconv.ParseInt(s, 0, 64): sign, then 0x / 0o / 0b / leading-0
// octal prefixes. Returns the error text on failure.
std::string_view ParseInt(std::string_view s0, int64_t& out) {
  std::string_view s = s0;
  if (s.empty()) return kParseError;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kParseError;
  unsigned base = 10;
  // The size >= 3 test makes "0x" alone take the leading-zero octal branch, where 'x' then fails
  // as a digit. "0" alone leaves no digits and yields 0, and "08" fails because 8 >= base.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The limit is 2^63 - 1 for a positive value and 2^63 for a negative one, both of which fit in
  // uint64_t.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return kParseError;
    }
    if (d >= base) return kParseError;
    // This checks n * base + d <= limit without overflowing. For "9223372036854775808", at the
    // last digit n = 922337203685477580 exceeds (limit - 8) / 10 = 922337203685477579, so the
    // result is a range error.
    if (n > (limit - d) / base) return kRangeError;
    n = n * base + d;
  }
  // Underscores are skipped while accumulating the digits and checked afterwards on the whole
  // original text, with its sign and prefix.
  if (underscores && !UnderscoresOk(s0)) return kParseError;
  // -2^63 has no positive counterpart, so negate in unsigned arithmetic.
  out = neg ? static_cast<int64_t>(~n + 1) : static_cast<int64_t>(n);
  return {};
}

}  // namespace

FlagSet::FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

FlagSet::Flag& FlagSet::Define(std::string name, Kind kind, std::string usage,
                               std::string default_text) {
  // An invalid name throws std::invalid_argument.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    throw std::invalid_argument(program_name_ + ": bad flag name " + Quote(name));
  }
  auto [it, inserted] = flags_.try_emplace(std::move(name));
  if (!inserted) {
    throw std::invalid_argument(program_name_ + " flag redefined: " + it->first);
  }
  it->second.kind = kind;
  it->second.usage = std::move(usage);
  it->second.default_text = std::move(default_text);
  return it->second;
}

std::string* FlagSet::String(std::string name, std::string default_value, std::string usage) {
  // default_value is passed by value to Define as a copy for default_text, which is why it can be
  // moved into string_value afterwards.
  Flag& f = Define(std::move(name), Kind::kString, std::move(usage), default_value);
  f.string_value = std::move(default_value);
  return &f.string_value;
}

bool* FlagSet::Bool(std::string name, bool default_value, std::string usage) {
  Flag& f =
      Define(std::move(name), Kind::kBool, std::move(usage), default_value ? "true" : "false");
  f.bool_value = default_value;
  return &f.bool_value;
}

int64_t* FlagSet::Int(std::string name, int64_t default_value, std::string usage) {
  Flag& f = Define(std::move(name), Kind::kInt, std::move(usage), std::to_string(default_value));
  f.int_value = default_value;
  return &f.int_value;
}

void FlagSet::SetOutput(std::function<void(std::string_view)> output) {
  output_ = std::move(output);
}

void FlagSet::Print(std::string_view text) const {
  if (output_) {
    output_(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

// Fail always returns false, so ParseOne can return Fail(...) and end the Parse loop.
bool FlagSet::Fail(const std::string& message) {
  Print(message + "\n");
  Print(Usage());
  result_ = ParseResult::kError;
  return false;
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  // result_ is reset on every call, so one FlagSet can be parsed again.
  args_ = args;
  result_ = ParseResult::kOk;
  while (ParseOne()) {
  }
  return result_;
}

bool FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    // "--" is consumed and ends the flags.
    if (s.size() == 2) {
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(minuses);
  // Forms such as "---x" or "-=x" are errors. The argument is erased only after this check, so it
  // stays in Args().
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail("bad flag syntax: " + s);
  }
  args_.erase(args_.begin());

  bool has_value = false;
  std::string_view value;
  // For example, "-log=x" gives name "log" and value "x", while "-log=" gives an empty value that
  // still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  const std::string flag_name(name);

  // std::less<> lets the map be searched with the string_view directly.
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is reported as kHelp with only the usage printed, and no error line.
    if (name == "help" || name == "h") {
      Print(Usage());
      result_ = ParseResult::kHelp;
      return false;
    }
    return Fail("flag provided but not defined: -" + flag_name);
  }
  Flag& f = it->second;

  if (f.kind == Kind::kBool) {
    // A bare bool flag is set to true and never consumes the next argument.
    std::optional<bool> b = has_value ? ParseBool(value) : true;
    if (!b) {
      return Fail("invalid boolean value " + Quote(value) + " for -" + flag_name + ": " +
                  std::string(kParseError));
    }
    f.bool_value = *b;
    return true;
  }

  // value is a string_view, so the next argument is first moved into next. Otherwise erasing it
  // from args_ would leave value pointing at freed memory.
  std::string next;
  if (!has_value && !args_.empty()) {
    next = std::move(args_.front());
    args_.erase(args_.begin());
    value = next;
    has_value = true;
  }
  // A non-bool flag as the last argument, with no "=", is an error. An empty value given with "="
  // is accepted.
  if (!has_value) return Fail("flag needs an argument: -" + flag_name);
  if (f.kind == Kind::kString) {
    f.string_value = std::string(value);
    return true;
  }
  int64_t n = 0;
  if (std::string_view err = ParseInt(value, n); !err.empty()) {
    return Fail("invalid value " + Quote(value) + " for flag -" + flag_name + ": " +
                std::string(err));
  }
  f.int_value = n;
  return true;
}

std::string FlagSet::Usage() const {
  std::string out = program_name_.empty() ? "Usage:\n" : "Usage of " + program_name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string usage = f.usage;
    std::string value_name;
    // The first back-quoted word becomes the value name, and its quotes are removed from the text.
    // "read `file`" gives "file" and "read file". The closing quote is erased first so that the
    // index of the opening one stays valid.
    if (size_t open = usage.find('`'); open != std::string::npos) {
      if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage.erase(close, 1);
        usage.erase(open, 1);
      }
    }
    if (value_name.empty()) {
      switch (f.kind) {
        case Kind::kString:
          value_name = "string";
          break;
        case Kind::kInt:
          value_name = "int";
          break;
        case Kind::kBool:
          break;
      }
    }
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter bool keeps its usage on the same line, as Go does.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      // Each further line of a multi-line usage gets the same indentation.
      if (c == '\n') line += "    \t";
    }
    switch (f.kind) {
      case Kind::kString:
        // A string default is shown quoted unless it is empty. A bool default is shown unless it
        // is "false", and an int default unless it is "0".
        if (!f.default_text.empty()) line += " (default " + Quote(f.default_text) + ")";
        break;
      case Kind::kBool:
        if (f.default_text != "false") line += " (default " + f.default_text + ")";
        break;
      case Kind::kInt:
        if (f.default_text != "0") line += " (default " + f.default_text + ")";
        break;
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace platform::flag
