/*
 * Checks FlagSet parsing and usage text by running tables of argument vectors against a fresh
 * Tool. Each case gives the arguments, the expected ParseResult, the three flag values after the
 * parse, the leftover Args and the error line. The loop then checks the captured output: nothing
 * on success, exactly Usage() on help, and the error line, a newline and Usage() on error. Further
 * tests cover a defined "h" flag, reparsing, rejected definitions, the usage layout and the
 * default output to standard error.
 */
#include "platform/flag/flag.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace platform::flag {
namespace {

// The flags of a typical tool, with their output captured.
struct Tool {
  // Every write the set makes lands in output, so tests compare printed text exactly without
  // capturing stderr; the lambda holds this, so it writes into this Tool's own string.
  Tool() {
    fs.SetOutput([this](std::string_view s) { output += s; });
  }
  // Members initialise in declaration order, so fs exists before the three definitions below it;
  // the returned pointers read the defaults until a parse sets them.
  FlagSet fs{"recorder"};
  std::string* log = fs.String("log", "info", "set log level");
  bool* version = fs.Bool("version", false, "print the version and exit");
  int64_t* n = fs.Int("n", 5, "how many");
  std::string output;
};

TEST(FlagTest, ParseArgumentVectors) {
  // The defaults mirror the Tool's definitions, so a case spells out only the fields that differ
  // from an untouched parse.
  struct Case {
    std::vector<std::string> args;
    ParseResult result = ParseResult::kOk;
    std::string log = "info";
    bool version = false;
    int64_t n = 5;
    std::vector<std::string> rest = {};
    std::string error = {};  // the line printed before the usage
  };
  // Notable rows: a string flag takes the next argument even when it looks like a flag ("-log
  // -version", "-log -h"); a fault keeps the values set before it ("-version --n" leaves version
  // true); an undefined flag or bad syntax stops the parse, and for bad syntax the offending
  // argument stays in Args.
  const Case cases[] = {
      {.args = {}},
      // Value forms.
      {.args = {"-log", "debug"}, .log = "debug"},
      {.args = {"-log=debug"}, .log = "debug"},
      {.args = {"--log=debug"}, .log = "debug"},
      {.args = {"--log", "debug"}, .log = "debug"},
      {.args = {"-log="}, .log = ""},
      {.args = {"-log=a=b"}, .log = "a=b"},
      {.args = {"-log", "-version"}, .log = "-version"},
      {.args = {"-n", "-7"}, .n = -7},
      {.args = {"-log", "a", "-log", "b"}, .log = "b"},
      // Bool spellings; a bool never takes the next argument.
      {.args = {"-version"}, .version = true},
      {.args = {"--version"}, .version = true},
      {.args = {"-version", "false"}, .version = true, .rest = {"false"}},
      {.args = {"-version", "-version=false"}},
      {.args = {"-version=1"}, .version = true},
      {.args = {"-version=t"}, .version = true},
      {.args = {"-version=T"}, .version = true},
      {.args = {"-version=TRUE"}, .version = true},
      {.args = {"-version=True"}, .version = true},
      {.args = {"-version", "-version=0"}},
      {.args = {"-version", "-version=f"}},
      {.args = {"-version", "-version=F"}},
      {.args = {"-version", "-version=FALSE"}},
      {.args = {"-version", "-version=False"}},
      // Integers as strconv.ParseInt(s, 0, 64) reads them.
      {.args = {"-n=0x1f"}, .n = 31},
      {.args = {"-n=-010"}, .n = -8},
      {.args = {"-n=0b101"}, .n = 5},
      {.args = {"-n=0o17"}, .n = 15},
      {.args = {"-n=+1_000"}, .n = 1000},
      {.args = {"-n=0"}, .n = 0},
      {.args = {"-n=9223372036854775807"}, .n = INT64_MAX},
      {.args = {"-n=-9223372036854775808"}, .n = INT64_MIN},
      // Where the flags end.
      {.args = {"a", "-log", "x"}, .rest = {"a", "-log", "x"}},
      {.args = {"-version", "-", "-log", "x"}, .version = true, .rest = {"-", "-log", "x"}},
      {.args = {"--", "-log", "x"}, .rest = {"-log", "x"}},
      {.args = {"-log", "x", "--", "--"}, .log = "x", .rest = {"--"}},
      {.args = {"-n", "3", "", "-log", "x"}, .n = 3, .rest = {"", "-log", "x"}},
      // Errors; flags before the fault keep their values.
      {.args = {"-log"}, .result = ParseResult::kError, .error = "flag needs an argument: -log"},
      {.args = {"-version", "--n"},
       .result = ParseResult::kError,
       .version = true,
       .error = "flag needs an argument: -n"},
      {.args = {"-x", "rest"},
       .result = ParseResult::kError,
       .rest = {"rest"},
       .error = "flag provided but not defined: -x"},
      {.args = {"--x=1"},
       .result = ParseResult::kError,
       .error = "flag provided but not defined: -x"},
      {.args = {"-version=maybe"},
       .result = ParseResult::kError,
       .error = R"(invalid boolean value "maybe" for -version: parse error)"},
      {.args = {"-version="},
       .result = ParseResult::kError,
       .error = R"(invalid boolean value "" for -version: parse error)"},
      {.args = {"-n", "abc"},
       .result = ParseResult::kError,
       .error = R"(invalid value "abc" for flag -n: parse error)"},
      {.args = {"-n=1__0"},
       .result = ParseResult::kError,
       .error = R"(invalid value "1__0" for flag -n: parse error)"},
      {.args = {"-n=0x"},
       .result = ParseResult::kError,
       .error = R"(invalid value "0x" for flag -n: parse error)"},
      {.args = {"-n=08"},
       .result = ParseResult::kError,
       .error = R"(invalid value "08" for flag -n: parse error)"},
      {.args = {"-n=-"},
       .result = ParseResult::kError,
       .error = R"(invalid value "-" for flag -n: parse error)"},
      {.args = {"-n=9223372036854775808"},
       .result = ParseResult::kError,
       .error = R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {.args = {"-n=-9223372036854775809"},
       .result = ParseResult::kError,
       .error = R"(invalid value "-9223372036854775809" for flag -n: value out of range)"},
      {.args = {"-n=\x01\xff"},
       .result = ParseResult::kError,
       .error = R"(invalid value "\x01\xff" for flag -n: parse error)"},
      {.args = {"---x"},
       .result = ParseResult::kError,
       .rest = {"---x"},
       .error = "bad flag syntax: ---x"},
      {.args = {"-=x"},
       .result = ParseResult::kError,
       .rest = {"-=x"},
       .error = "bad flag syntax: -=x"},
      {.args = {"--=x"},
       .result = ParseResult::kError,
       .rest = {"--=x"},
       .error = "bad flag syntax: --=x"},
      // Help when no flag of that name exists.
      {.args = {"-h"}, .result = ParseResult::kHelp},
      {.args = {"-help"}, .result = ParseResult::kHelp},
      {.args = {"--h"}, .result = ParseResult::kHelp},
      {.args = {"--help", "x"}, .result = ParseResult::kHelp, .rest = {"x"}},
      {.args = {"-log", "-h"}, .log = "-h"},
  };
  // Each case gets a new Tool, so values and output from one parse never leak into the next.
  for (const auto& c : cases) {
    std::string label;
    // Brackets make empty strings visible in the trace label, e.g. {"-n","3","","-log","x"}
    // becomes [-n][3][][-log][x].
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    Tool t;
    // Failing parses are still checked for every flag value and for Args, which pins down what the
    // set leaves behind after a fault.
    EXPECT_EQ(t.fs.Parse(c.args), c.result);
    EXPECT_EQ(*t.log, c.log);
    EXPECT_EQ(*t.version, c.version);
    EXPECT_EQ(*t.n, c.n);
    EXPECT_EQ(t.fs.Args(), c.rest);
    switch (c.result) {
      case ParseResult::kOk:
        EXPECT_EQ(t.output, "");
        break;
      case ParseResult::kHelp:
        EXPECT_EQ(t.output, t.fs.Usage());
        break;
      case ParseResult::kError:
        EXPECT_EQ(t.output, c.error + "\n" + t.fs.Usage());
        break;
    }
  }
}

// Defining "h" takes the name away from the built-in help: "-h x" sets the flag, keeps x as an
// argument and prints nothing.
TEST(FlagTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  Tool t;
  bool* h = t.fs.Bool("h", false, "show hidden");
  EXPECT_EQ(t.fs.Parse({"-h", "x"}), ParseResult::kOk);
  EXPECT_TRUE(*h);
  EXPECT_EQ(t.fs.Args(), std::vector<std::string>{"x"});
  EXPECT_EQ(t.output, "");
  // "-help" is still free, so it still asks for help.
  EXPECT_EQ(t.fs.Parse({"-help"}), ParseResult::kHelp);
}

// The second Parse replaces Args with what is left of its own vector, here nothing, while log
// keeps the "x" set by the first parse.
TEST(FlagTest, ReparseStartsFromTheNewArguments) {
  Tool t;
  ASSERT_EQ(t.fs.Parse({"-log", "x", "a", "b"}), ParseResult::kOk);
  ASSERT_EQ(t.fs.Parse({"-n", "1"}), ParseResult::kOk);
  EXPECT_EQ(*t.log, "x");
  EXPECT_EQ(*t.n, 1);
  EXPECT_TRUE(t.fs.Args().empty());
}

// std::invalid_argument is thrown for a name already defined (even as another type), an empty
// name, a name starting with a dash and a name containing '='.
TEST(FlagTest, BadDefinitionsThrow) {
  FlagSet fs("recorder");
  fs.String("log", "", "");
  EXPECT_THROW(fs.Bool("log", false, ""), std::invalid_argument);
  EXPECT_THROW(fs.Int("", 0, ""), std::invalid_argument);
  EXPECT_THROW(fs.Int("-n", 0, ""), std::invalid_argument);
  EXPECT_THROW(fs.String("a=b", "", ""), std::invalid_argument);
}

// The expected text shows the layout rules: flags sorted by name; the one-letter bool -v keeps its
// usage on the same line after a tab, others move it to the next line after four spaces and a tab;
// a backquoted word becomes the type shown and loses its quotes; zero defaults (0, false, "") are
// hidden while -1 and true are shown; string defaults are quoted with escapes; each line of a
// multi-line usage is indented.
TEST(FlagUsageTest, LayoutSortsByNameAndShowsNonZeroDefaults) {
  FlagSet fs("recorder");
  fs.String("log", "info", "set log level, one of trace, debug, info");
  fs.Bool("version", true, "print the version");
  fs.Bool("v", false, "verbose");
  fs.Int("n", 0, "how many");
  fs.Int("port", 8080, "listen on `port`");
  fs.Int("retry", -1, "retries");
  fs.String("dir", "", "data directory\nmust exist");
  fs.String("sep", "a\"b\t", "separator");
  EXPECT_EQ(fs.Usage(),
            "Usage of recorder:\n"
            "  -dir string\n"
            "    \tdata directory\n"
            "    \tmust exist\n"
            "  -log string\n"
            "    \tset log level, one of trace, debug, info (default \"info\")\n"
            "  -n int\n"
            "    \thow many\n"
            "  -port port\n"
            "    \tlisten on port (default 8080)\n"
            "  -retry int\n"
            "    \tretries (default -1)\n"
            "  -sep string\n"
            "    \tseparator (default \"a\\\"b\\t\")\n"
            "  -v\tverbose\n"
            "  -version\n"
            "    \tprint the version (default true)\n");
}

// An empty program name drops "of ..." from the heading, and an unmatched backquote is printed as
// it is, leaving the type as string.
TEST(FlagUsageTest, UnnamedProgramAndLoneBackQuote) {
  FlagSet fs("");
  fs.String("in", "", "read `file");
  EXPECT_EQ(fs.Usage(), "Usage:\n  -in string\n    \tread `file\n");
}

// Without SetOutput the error line and the usage go to standard error, which gtest's internal
// capture reads back.
TEST(FlagUsageTest, DefaultOutputIsStandardError) {
  FlagSet fs("recorder");
  fs.Bool("v", false, "verbose");
  testing::internal::CaptureStderr();
  ParseResult r = fs.Parse({"-x"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, ParseResult::kError);
  EXPECT_EQ(err, "flag provided but not defined: -x\nUsage of recorder:\n  -v\tverbose\n");
}

}  // namespace
}  // namespace platform::flag
