/*
 * Encodes and decodes JSON for records described by tables of fields, with escaping and error
 * texts worded like the platform's own writer and reader. BuildTable walks a record and its
 * embedded records breadth first and keeps the published fields. It settles name clashes by depth
 * and tagging and returns the fields in declaration order. EncodeRecord and DecodeRecord then
 * follow each field's chain of Steps to its value and call that field's per-type operations.
 * Encoders append to Encoder::out and stop once Encoder::err is set; decoders pass errors to
 * Decoder::Save and go on with the rest of the input.
 */
#include "adapter/lib/system/utils/json/json.h"

#include <cxxabi.h>
#include <locale.h>
#include <wctype.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/text.h"

namespace adapter::lib::system::utils::json {

using platform::Error;

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Past this many pointers written one inside the other, each further one is
// remembered so that a cycle fails instead of running until the stack ends.
constexpr int kStartDetectingCyclesAfter = 1000;
// Tag-name characters besides letters and digits (no semicolon).
constexpr std::string_view kTagPunctuation = "!#$%&()*+-./:<=>?@[]^_{|}~ ";

// Only these exact spellings are accepted; "yes" or " true" give nullopt. The result is compared
// against the text of a field's "invalid" tag.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// A signed decimal integer within 64 bits, with an optional sign.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // After the sign only a digit may follow, so "+-5", "- 5" and a bare "+" fail.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    // The magnitude is read unsigned so that the lowest value fits. "-9223372036854775808" gives
    // kMax + 1, which 0 - magnitude turns into INT64_MIN; one more than that fails.
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<double> ParseFloat(std::string_view s) {
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  // from_chars takes a leading '-' but not '+', so a '+' is stripped here, and "+-1" is refused
  // rather than read as -1.
  if (s.empty() || (plus && s[0] == '-')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "1.5x" fails.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsValidNumber(std::string_view s) {
  size_t i = 0;
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero takes no further digits, so the final size check refuses "01".
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    if (!digit(++i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

// The code point of the UTF-8 sequence of length n at the start of s.
char32_t CodePoint(std::string_view s, size_t n) {
  const auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1f) << 6 | (b(1) & 0x3f);
    case 3:
      return (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f);
  }
}

bool IsLetterOrDigit(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  // The C library's Unicode tables, whatever the process's own locale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr) return false;
  const auto w = static_cast<wint_t>(c);
  return iswalpha_l(w, utf8) || iswdigit_l(w, utf8);
}

// A name is valid only if every character is a letter, a digit or one of kTagPunctuation. An empty
// name, or one with a byte that starts no valid sequence, is refused; the caller then clears it
// and falls back to the field's own name.
bool IsValidTag(std::string_view s) {
  if (s.empty()) return false;
  while (!s.empty()) {
    const size_t n = platform::Utf8Length(s);
    if (n == 0) return false;
    const char32_t c = CodePoint(s, n);
    if (!(c < 0x80 && kTagPunctuation.find(static_cast<char>(c)) != std::string_view::npos) &&
        !IsLetterOrDigit(c)) {
      return false;
    }
    s.remove_prefix(n);
  }
  return true;
}

// A name is published when its first character is upper case. An ASCII A to Z is decided at once,
// and a multi-byte first character is checked against the C library's tables. Any other ASCII
// start, or an invalid first byte, is not published.
bool IsPublished(std::string_view name) {
  if (name.empty()) return false;
  if (name[0] >= 'A' && name[0] <= 'Z') return true;
  const size_t n = platform::Utf8Length(name);
  if (n < 2) return false;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return utf8 != nullptr && iswupper_l(static_cast<wint_t>(CodePoint(name, n)), utf8);
}

// The value of key in a field tag (`json:"a,omitempty" invalid:"0"`).
std::optional<std::string> Lookup(std::string_view tag, std::string_view key) {
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    if (tag.empty()) break;
    i = 0;
    while (i < tag.size() && tag[i] > ' ' && tag[i] != ':' && tag[i] != '"' && tag[i] != 0x7f) ++i;
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    const std::string_view name = tag.substr(0, i);
    tag.remove_prefix(i + 2);
    std::string value;
    i = 0;
    for (; i < tag.size() && tag[i] != '"'; ++i) {
      if (tag[i] == '\\' && i + 1 < tag.size()) ++i;
      value += tag[i];
    }
    // With no closing quote the rest of the tag cannot be read.
    if (i >= tag.size()) break;
    tag.remove_prefix(i + 1);
    if (name == key) return value;
  }
  return std::nullopt;
}

// options keeps the comma that split it from the name, as in ",omitempty,string". Its first
// segment is therefore empty, and each later segment is compared whole, so "omitemptyx" does not
// match "omitempty".
bool HasOption(std::string_view options, std::string_view want) {
  while (!options.empty()) {
    const size_t comma = options.find(',');
    if (options.substr(0, comma) == want) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

// Error texts name the path when there is one, as in "field user.type", and say "a value" at the
// top level.
std::string Where(const std::string& path) { return path.empty() ? "a value" : "field " + path; }

// out + text with the whitespace between tokens removed and HTML escaped.
void Compact(std::string* out, std::string_view text) {
  // A backslash is copied together with the next byte, so an escaped quote does not end the
  // string; whitespace inside strings is kept.
  std::string tight;
  tight.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      tight += c;
      if (c == '\\' && i + 1 < text.size()) {
        tight += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      tight += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      tight += c;
    }
  }
  HTMLEscape(out, tight);
}

// A candidate record of the breadth-first walk through embedded records.
struct Walk {
  // index holds the field positions from the root down to this record and later orders the fields;
  // path holds the Steps that reach the record.
  const detail::RawRecord* record;
  std::vector<int> index;
  std::vector<detail::Step> path;
};

}  // namespace

platform::Result<double> Number::Float64() const {
  auto v = ParseFloat(text_);
  // The text must parse whole; for example Int64 on "1.5" fails with parsing "1.5": invalid
  // syntax.
  if (!v) return platform::Fail(fmt::format("parsing {}: invalid syntax", platform::Quote(text_)));
  return *v;
}

platform::Result<int64_t> Number::Int64() const {
  auto v = ParseInt(text_);
  if (!v) return platform::Fail(fmt::format("parsing {}: invalid syntax", platform::Quote(text_)));
  return *v;
}

void HTMLEscape(std::string* dst, std::string_view src) {
  for (size_t i = 0; i < src.size(); ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (c == '<' || c == '>' || c == '&') {
      *dst += "\\u00";
      *dst += kHex[c >> 4];
      *dst += kHex[c & 0xF];
    } else if (c == 0xE2 && i + 2 < src.size() && src[i + 1] == '\x80' &&
               (src[i + 2] == '\xA8' || src[i + 2] == '\xA9')) {
      *dst += src[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The rewrite happens only when all three bytes are present; this skips the two continuation
      // bytes.
      i += 2;
    } else {
      *dst += static_cast<char>(c);
    }
  }
}

void AppendQuoted(std::string* out, std::string_view s, bool short_controls) {
  *out += '"';
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      switch (b) {
        case '"':
        case '\\':
          *out += '\\';
          *out += static_cast<char>(b);
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        case '\t':
          *out += "\\t";
          break;
        case '\b':
          *out += short_controls ? "\\b" : "\\u0008";
          break;
        case '\f':
          *out += short_controls ? "\\f" : "\\u000c";
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            *out += "\\u00";
            *out += kHex[b >> 4];
            *out += kHex[b & 0xF];
          } else {
            *out += static_cast<char>(b);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const size_t n = platform::Utf8Length(s);
    if (n == 0) {
      *out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    const std::string_view ch = s.substr(0, n);
    if (ch == "\xE2\x80\xA8") {
      *out += "\\u2028";
    } else if (ch == "\xE2\x80\xA9") {
      *out += "\\u2029";
    } else {
      *out += ch;
    }
    s.remove_prefix(n);
  }
  *out += '"';
}

namespace detail {

// Built once: kWeb wording and nesting up to kMaxDepth, shared by every parse and error here so
// their wording matches.
const tools::json::Options& ReaderOptions() {
  static const tools::json::Options options{.wording = tools::json::Wording::kWeb,
                                            .max_depth = kMaxDepth};
  return options;
}

// Each round of the loop handles one depth of embedding. current holds this depth's records, next
// the records embedded in them, and count how often each current record was embedded at this
// depth. A record already visited at a shallower depth is not walked again.
FieldTable BuildTable(const RawRecord& root) {
  std::vector<Field> fields;
  std::vector<Walk> current, next{{&root, {}, {}}};
  std::map<const RawRecord*, int> count, next_count;
  std::set<const RawRecord*> visited;
  while (!next.empty()) {
    current.swap(next);
    next.clear();
    count.swap(next_count);
    next_count.clear();
    for (const Walk& w : current) {
      if (!visited.insert(w.record).second) continue;
      for (size_t i = 0; i < w.record->fields.size(); ++i) {
        const RawField& sf = w.record->fields[i];
        // An embedded record's published fields take part whatever its own name.
        if (!sf.embedded && !IsPublished(sf.name)) continue;
        // The json tag splits at its first comma into a name and options. "-" drops the field, and
        // a name failing IsValidTag is cleared so the field's own name is used.
        const std::string tag = Lookup(sf.tag, "json").value_or("");
        if (tag == "-") continue;
        const size_t comma = tag.find(',');
        std::string name = tag.substr(0, comma);
        const std::string_view options =
            comma == std::string::npos ? std::string_view() : std::string_view(tag).substr(comma);
        if (!IsValidTag(name)) name.clear();
        std::vector<int> index = w.index;
        index.push_back(static_cast<int>(i));

        // A field with its own key, or any plain field, becomes a table entry. An untagged
        // embedded record is walked at the next depth instead, so its fields are promoted.
        if (!name.empty() || !sf.embedded) {
          Field f;
          f.tagged = !name.empty();
          f.name = f.tagged ? name : sf.name;
          AppendQuoted(&f.key, f.name);
          f.key += ':';
          f.index = std::move(index);
          f.path = w.path;
          f.path.push_back(sf.value);
          f.ops = sf.ops;
          f.omit_empty = HasOption(options, "omitempty");
          // The ",string" option applies only to types whose ops say they can be quoted.
          f.quoted = HasOption(options, "string") && sf.ops->quotable;
          // A non-empty "invalid" value changes the omitempty test: the field is left out when its
          // value equals this text, not when it is empty.
          f.skip_value = Lookup(sf.tag, "invalid").value_or("");
          f.skip = !f.skip_value.empty();
          // A second copy is pushed when the record was embedded more than once at this depth, so
          // the tie rule below drops every key it brings.
          fields.push_back(f);
          // The same record embedded twice at this depth: its fields clash.
          if (count[w.record] > 1) fields.push_back(std::move(f));
          continue;
        }
        const RawRecord* inner = sf.record();
        // A record embedded twice at the same depth is queued once; its count then marks its
        // fields as clashing in the next round.
        if (++next_count[inner] == 1) {
          std::vector<Step> path = w.path;
          path.push_back(sf.inner);
          next.push_back({inner, std::move(index), std::move(path)});
        }
      }
    }
  }

  // Sorting by name, then depth, then tagged before untagged, then position puts each name's best
  // candidate first and its nearest rival second.
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.index.size() != b.index.size()) return a.index.size() < b.index.size();
    if (a.tagged != b.tagged) return a.tagged;
    return a.index < b.index;
  });
  FieldTable table;
  for (size_t i = 0; i < fields.size();) {
    size_t n = 1;
    while (i + n < fields.size() && fields[i + n].name == fields[i].name) ++n;
    // The shallowest wins, a tagged one before an untagged one; a tie drops the key.
    const bool tie = n > 1 && fields[i].index.size() == fields[i + 1].index.size() &&
                     fields[i].tagged == fields[i + 1].tagged;
    if (!tie) table.fields.push_back(std::move(fields[i]));
    i += n;
  }
  // Sorting by index restores declaration order, with promoted fields where their embedded record
  // sits.
  std::sort(table.fields.begin(), table.fields.end(),
            [](const Field& a, const Field& b) { return a.index < b.index; });
  return table;
}

// Each field's path is followed with read steps, and a null result leaves the field out. Fields
// are written in table order with commas between; with none written the output is "{}". An encode
// error stops at once, leaving partial output with e.err set.
void EncodeRecord(Encoder& e, const void* record, const FieldTable& table) {
  char next = '{';
  for (const Field& f : table.fields) {
    const void* v = record;
    for (const Step& s : f.path) {
      v = s.read(v);
      if (v == nullptr) break;
    }
    if (v == nullptr) continue;
    // With omitempty the field is skipped when empty, or, if it has an "invalid" value, when it
    // equals that value.
    if (f.omit_empty && (f.skip ? f.ops->skip(v, f.skip_value) : f.ops->empty(v))) continue;
    e.out += next;
    next = ',';
    e.out += f.key;
    f.ops->encode(e, v, f.quoted);
    if (e.err) return;
  }
  if (next == '{') e.out += '{';
  e.out += '}';
}

// Null leaves the record as it is; any other non-object is a kind error. Each member goes to the
// field with exactly its name, else to the first whose name matches ignoring ASCII case, else it
// is ignored. Write steps reach the target, and the error path grows by the field name.
void DecodeRecord(Decoder& d, const JSON& j, void* record, const FieldTable& table,
                  const std::string& type, const std::string& path) {
  if (j.is_null()) return;
  if (!j.is_object()) return KindError(d, j, path, type);
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Field* field = nullptr;
    for (const Field& f : table.fields) {
      if (f.name == it.key()) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const Field& f : table.fields) {
        if (platform::EqualFoldASCII(f.name, it.key())) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr) continue;
    void* v = record;
    for (const Step& s : field->path) v = s.write(v);
    field->ops->decode(d, it.value(), v, field->quoted, MemberPath(path, field->name));
  }
}

// Splits the demangled name at "::" outside template brackets, drops anonymous-namespace parts and
// joins the last two parts with a dot. Example: adapter::lib::protocol::LoginResp gives
// protocol.LoginResp. If demangling fails, the mangled name is split as it is.
std::string RecordTypeName(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  const std::string full = status == 0 && demangled ? demangled.get() : mangled;
  std::vector<std::string> parts;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < full.size(); ++i) {
    if (full[i] == '<') ++depth;
    if (full[i] == '>') --depth;
    if (depth == 0 && full.compare(i, 2, "::") == 0) {
      parts.push_back(full.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  parts.push_back(full.substr(start));
  std::erase(parts, "(anonymous namespace)");
  if (parts.size() < 2) return parts.back();
  return parts[parts.size() - 2] + "." + parts.back();
}

void EncodeBool(Encoder& e, bool v, bool quoted) {
  if (quoted) e.out += '"';
  e.out += v ? "true" : "false";
  if (quoted) e.out += '"';
}

void EncodeInt(Encoder& e, int64_t v, bool quoted) {
  if (quoted) e.out += '"';
  e.out += std::to_string(v);
  if (quoted) e.out += '"';
}

void EncodeUint(Encoder& e, uint64_t v, bool quoted) {
  if (quoted) e.out += '"';
  e.out += std::to_string(v);
  if (quoted) e.out += '"';
}

// NaN and infinities cannot be written as JSON, so they set an error. A 32-bit value uses float
// thresholds and float shortest text, so 0.1f is written 0.1 rather than with the digits of its
// double.
void EncodeFloat(Encoder& e, double v, int bits, bool quoted) {
  if (std::isnan(v) || std::isinf(v)) {
    e.err = Error(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN"
                                                              : v > 0       ? "+Inf"
                                                                            : "-Inf"));
    return;
  }
  // The shortest text that reads back to the same value at its own width;
  // exponent form only for very small and very large magnitudes.
  const double a = std::fabs(v);
  bool exponent = false;
  if (a != 0) {
    if (bits == 64) {
      // Examples: 1e20 is written 100000000000000000000, 1e21 as 1e+21, 0.000001 as 0.000001 and
      // 0.0000001 as 1e-7.
      exponent = a < 1e-6 || a >= 1e21;
    } else {
      const auto f = static_cast<float>(a);
      exponent = f < 1e-6f || f >= 1e21f;
    }
  }
  const auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  char buf[128];
  const auto r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), format)
                            : std::to_chars(buf, buf + sizeof buf, v, format);
  std::string text(buf, r.ptr);
  // e-07 is written e-7.
  const size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  if (quoted) e.out += '"';
  e.out += text;
  if (quoted) e.out += '"';
}

void EncodeString(Encoder& e, std::string_view v, bool quoted) {
  // With ",string" the string is quoted twice: ab is written "\"ab\"".
  if (!quoted) return AppendQuoted(&e.out, v);
  // Wrapped in quotation marks and escaped once, as one JSON string.
  std::string wrapped;
  wrapped.reserve(v.size() + 2);
  wrapped += '"';
  wrapped += v;
  wrapped += '"';
  AppendQuoted(&e.out, wrapped);
}

// A Number with empty text is written as 0. Any other text must be a valid JSON number literal; if
// not, an error is set and nothing is written.
void EncodeNumber(Encoder& e, const Number& v, bool quoted) {
  std::string_view text = v.String();
  if (text.empty()) text = "0";
  if (!IsValidNumber(text)) {
    e.err = Error("json: invalid number literal " + platform::Quote(text));
    return;
  }
  if (quoted) e.out += '"';
  e.out += text;
  if (quoted) e.out += '"';
}

void EncodeBytes(Encoder& e, std::string_view bytes) {
  e.out += '"';
  e.out += platform::Base64Encode(bytes);
  e.out += '"';
}

// A hook's output must parse as JSON before it is used; it is then compacted and HTML-escaped. A
// failure becomes an error naming the type and keeping its cause.
void EncodeHookJSON(Encoder& e, const platform::Result<std::string>& r, const std::string& type) {
  const std::string prefix = "json: error calling MarshalJSON for type " + type + ": ";
  if (!r) {
    e.err = Error(prefix + r.error().Message(), r.error());
    return;
  }
  JSON check;
  if (Error err = tools::json::Parse(*r, &check, ReaderOptions())) {
    e.err = Error(prefix + err.Message(), err);
    return;
  }
  Compact(&e.out, *r);
}

// The text a hook returns is written as one quoted, escaped string.
void EncodeHookText(Encoder& e, const platform::Result<std::string>& r, const std::string& type) {
  if (!r) {
    e.err = Error("json: error calling MarshalText for type " + type + ": " + r.error().Message(),
                  r.error());
    return;
  }
  AppendQuoted(&e.out, *r);
}

// Every call must be paired with LeavePointer on the same pointer. Up to
// kStartDetectingCyclesAfter levels only a counter moves. Deeper, each pointer is recorded, and
// meeting one already recorded sets the cycle error and undoes the increment.
bool EnterPointer(Encoder& e, const void* p, const std::string& type) {
  if (e.ptr_level++ > kStartDetectingCyclesAfter) {
    if (!e.ptr_seen.insert(p).second) {
      --e.ptr_level;
      e.err = Error("json: unsupported value: encountered a cycle via " + type);
      return false;
    }
  }
  return true;
}

void LeavePointer(Encoder& e, const void* p) {
  // The level is compared after the decrement, mirroring EnterPointer's check before its
  // increment. Entering at level 1001 records p and leaves 1002; leaving drops back to 1001 and
  // erases p.
  if (--e.ptr_level > kStartDetectingCyclesAfter) e.ptr_seen.erase(p);
}

// A skip helper is true only when the "invalid" text parses and equals the value; unparsable text
// never matches, so the field is kept.
bool SkipBool(bool v, std::string_view text) {
  const auto b = ParseBool(text);
  return b && *b == v;
}

bool SkipInt(int64_t v, std::string_view text) {
  const auto n = ParseInt(text);
  return n && *n == v;
}

bool SkipUint(uint64_t v, std::string_view text) {
  const auto n = ParseInt(text);
  return n && static_cast<uint64_t>(*n) == v;
}

bool SkipFloat(double v, std::string_view text) {
  const auto f = ParseFloat(text);
  return f && *f == v;
}

void KindError(Decoder& d, const JSON& j, const std::string& path, const std::string& type) {
  d.Save(tools::json::KindError(j, path, type, ReaderOptions().wording));
}

void RangeError(Decoder& d, const std::string& path, const std::string& type) {
  d.Save(tools::json::RangeError(path, type, ReaderOptions().wording));
}

// The value is read as a double and then narrowed. A null leaves *v unchanged, and a magnitude
// above FLT_MAX is a float32 range error instead of becoming infinity.
void DecodeFloat(Decoder& d, const JSON& j, float* v, const std::string& path) {
  double x = 0;
  if (Error err = tools::json::ReadValue(j, path, &x, ReaderOptions())) return d.Save(err);
  if (j.is_null()) return;
  if (std::fabs(x) > FLT_MAX) return RangeError(d, path, "float32");
  *v = static_cast<float>(x);
}

// A JSON number is kept as its text. A string counts only when it holds a valid literal such as
// "12"; other strings give the invalid-literal error, and other kinds a kind error.
void DecodeNumber(Decoder& d, const JSON& j, Number* v, const std::string& path) {
  if (j.is_null()) return;
  if (j.is_number()) {
    *v = Number(j.dump());
  } else if (j.is_string() && IsValidNumber(j.get_ref<const std::string&>())) {
    *v = Number(j.get<std::string>());
  } else if (j.is_string()) {
    d.Save(Error("json: invalid number literal, trying to unmarshal into " + Where(path) +
                 " of type json.Number"));
  } else {
    KindError(d, j, path, "json.Number");
  }
}

// Null empties the slice, and a string must be base64. An array is read element by element into a
// new buffer; element errors are saved, but the buffer still replaces *v.
void DecodeBytes(Decoder& d, const JSON& j, std::vector<uint8_t>* v, const std::string& path) {
  if (j.is_null()) return v->clear();
  if (j.is_array()) {
    std::vector<uint8_t> bytes(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      if (Error err =
              tools::json::ReadValue(j[i], IndexPath(path, i), &bytes[i], ReaderOptions())) {
        d.Save(err);
      }
    }
    *v = std::move(bytes);
    return;
  }
  if (!j.is_string()) return KindError(d, j, path, "[]uint8");
  auto bytes = platform::Base64Decode(j.get_ref<const std::string&>());
  if (!bytes) return d.Save(bytes.error());
  v->assign(bytes->begin(), bytes->end());
}

// Used for fields tagged ",string": the value must be a JSON string whose content parses to a
// scalar. "\"5\"" yields 5, while an unquoted 5 or a quoted object is refused as misuse of the
// tag.
std::optional<JSON> Unquote(Decoder& d, const JSON& j, const std::string& path,
                            const std::string& type) {
  const std::string misuse = "json: invalid use of ,string struct tag, trying to unmarshal ";
  if (!j.is_string()) {
    d.Save(Error(misuse + "unquoted value into " + Where(path) + " of type " + type));
    return std::nullopt;
  }
  JSON inner;
  if (tools::json::Parse(j.get_ref<const std::string&>(), &inner, ReaderOptions()) ||
      inner.is_structured()) {
    d.Save(Error(misuse + "into " + Where(path) + " of type " + type));
    return std::nullopt;
  }
  return inner;
}

platform::Result<JSON> Parse(std::string_view data) {
  JSON j;
  if (Error err = tools::json::Parse(data, &j, ReaderOptions())) return platform::Fail(err);
  return j;
}

std::string MemberPath(std::string_view parent, std::string_view key) {
  return tools::json::MemberPath(parent, key);
}

std::string IndexPath(std::string_view parent, size_t i) {
  // Example: "user.ids" and 2 give "user.ids[2]".
  return fmt::format("{}[{}]", parent, i);
}

// Signed keys use ParseInt. Unsigned keys take an optional '+' but no '-', and must fit in 64
// bits.
bool ParseKey(std::string_view text, bool is_signed, int64_t* s, uint64_t* u) {
  if (is_signed) {
    auto n = ParseInt(text);
    if (n) *s = *n;
    return n.has_value();
  }
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *u);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace detail

platform::Error Unmarshal(std::string_view data, std::nullptr_t) {
  // The data is parsed first, so a syntax error is reported ahead of the nil target.
  auto j = detail::Parse(data);
  if (!j) return j.error();
  return Error("json: Unmarshal(nil)");
}

}  // namespace adapter::lib::system::utils::json
