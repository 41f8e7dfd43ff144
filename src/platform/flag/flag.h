// FlagSet: command-line flags with single-dash names, parsed the way Go's
// flag package does so our tools keep the command lines operators know.
//
//   -log x   -log=x   --log=x   --log x   -version   -version=false
//
// A bool flag never takes the next argument. Parsing stops at the first
// non-flag argument, at a lone "-" (kept) and after "--" (dropped); what is
// left is Args(). "-h" and "-help" print the usage unless a flag of that
// name is defined.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::flag {

enum class ParseResult { kOk, kHelp, kError };

class FlagSet {
 public:
  explicit FlagSet(std::string program_name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns where the value lives; it stays valid for the FlagSet's
  // lifetime and holds the default until Parse sets it. A name that is
  // empty, starts with '-', contains '=' or is defined twice is a
  // programming error and throws std::invalid_argument.
  //
  // In usage, a word in back quotes names the value ("read `file`" prints
  // "-in file"); otherwise the type names it.
  std::string* String(std::string name, std::string default_value, std::string usage);
  bool* Bool(std::string name, bool default_value, std::string usage);
  int64_t* Int(std::string name, int64_t default_value, std::string usage);

  // args excludes the program path. On an error the message line and then
  // the usage go to the output; on help only the usage does.
  ParseResult Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <name>:" and one entry per flag, sorted by name.
  std::string Usage() const;

  // Where help and error texts go; standard error by default.
  void SetOutput(std::function<void(std::string_view)> output);

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string default_text;  // as Go prints it: "info", "true", "5"
    std::string string_value;
    bool bool_value = false;
    int64_t int_value = 0;
  };

  Flag& Define(std::string name, Kind kind, std::string usage, std::string default_text);
  // Parses args_.front(); false when the flags end (or on help/error, then
  // result_ says which).
  bool ParseOne();
  bool Fail(const std::string& message);
  void Print(std::string_view text) const;

  std::string program_name_;
  std::map<std::string, Flag, std::less<>> flags_;  // nodes never move: values are handed out
  std::vector<std::string> args_;
  ParseResult result_ = ParseResult::kOk;
  std::function<void(std::string_view)> output_;
};

}  // namespace platform::flag
