/*
 * Tests the Loader's layered lookup (run-time values over environment over file), its loose
 * conversions in getters and record decoding, file discovery, failed reads, and the reload watch
 * under rewrites, renames, refused edits and concurrent readers. Most tests build a Loaded, which
 * writes a file into a fresh directory, adds that directory and reads it once. Tests therefore
 * share only the process environment and the log capture. Watch tests change the file from the
 * test thread, then poll with WaitFor until Generation or a value moves, because reloads run on
 * the loader's own thread. SCOPED_TRACE names the case that fails in each table of cases.
 */
#include "platform/config/config.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace platform::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory that may hold a config.yaml.
struct TempDir : tests::support::TempDir {
  // Each TempDir is a fresh directory whose name starts with "config_"; File gives the one name
  // Read searches for in it.
  TempDir() : tests::support::TempDir("config_") {}
  fs::path File() const { return path() / "config.yaml"; }
};

// Truncates and rewrites in place, as most editors and `>` do.
void WriteFile(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

// Writes beside and renames over, as deploy tools do.
void ReplaceFile(const fs::path& p, std::string_view text) {
  // The temporary sits beside the target, so fs::rename stays within one directory and swaps the
  // new file in under the path in one step; a watcher never sees it half written.
  fs::path tmp = p;
  tmp += ".tmp";
  WriteFile(tmp, text);
  fs::rename(tmp, p);
}

// Sets a process environment variable for one scope, overwriting any earlier value, and unsets it
// on destruction, so one case's variable does not leak into the next.
class EnvVar {
 public:
  EnvVar(std::string name, const std::string& value) : name_(std::move(name)) {
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~EnvVar() { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

// Polls with a generous deadline; only for events that happen elsewhere.
bool WaitFor(const std::function<bool()>& cond) { return tests::support::WaitUntil(cond, 10s); }

using tests::support::LogCapture;

// A loader that has read text from a fresh directory.
struct Loaded {
  // Throws because a constructor cannot use ASSERT_*; the test then fails with the read error's
  // message.
  explicit Loaded(std::string_view text) {
    WriteFile(dir.File(), text);
    loader.AddConfigPath(dir.path());
    Error err = loader.Read();
    if (err) throw std::runtime_error(err.Message());
  }
  // dir is declared before loader, so loader is destroyed first and stops any watch while the
  // directory still exists.
  TempDir dir;
  Loader loader;
};

// Each case gets a fresh Loaded, so a Set or AutomaticEnv from one case cannot carry into the
// next. The variable is the whole dotted key in upper case: "REDIS.PASSWORD" for "redis.password".
TEST(ConfigTest, RunTimeThenEnvironmentThenFile) {
  struct Case {
    const char* what;
    std::optional<std::string> set;
    std::optional<std::string> env;
    bool automatic_env;
    std::string want;
  };
  const Case cases[] = {
      {"file only", {}, {}, true, "from-file"},
      {"environment over file", {}, "from-env", true, "from-env"},
      {"environment unused before AutomaticEnv", {}, "from-env", false, "from-file"},
      {"empty variable counts as unset", {}, "", true, "from-file"},
      {"run time over environment", "from-set", "from-env", true, "from-set"},
      {"run time over file", "from-set", {}, false, "from-set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loaded l("redis:\n  password: from-file\n");
    // The optional lets a case set no variable at all; emplace ties the variable's lifetime to
    // this loop iteration.
    std::optional<EnvVar> env;
    if (c.env) env.emplace("REDIS.PASSWORD", *c.env);
    if (c.automatic_env) l.loader.AutomaticEnv();
    if (c.set) l.loader.Set("redis.password", *c.set);
    EXPECT_EQ(l.loader.GetString("redis.password"), c.want);
  }
}

TEST(ConfigTest, GettersConvertLooselyAndReadMissingAsEmpty) {
  Loaded l(R"(
n:
  text_num: "12"
  abc: abc
  text_true: "true"
  one: 1
  zero: 0
  frac: 1.5
  whole: 3.0
  hex: 0x1f
  neg: -7
  off: off
  map: {a: 1}
  list: [1, 2]
)");
  struct Case {
    std::string_view key;
    std::string_view text;
    int64_t integer;
    bool boolean;
  };
  // Worked cases: "0x1f" gives 31 and true. "1.5" is neither a whole number nor a boolean, so it
  // gives 0 and false. "3.0" has no fraction and gives 3. "text_true" gives 1 because booleans
  // read as 1. "n.one.deeper" walks into a scalar, so it reads as empty, like a mapping or list.
  const Case cases[] = {
      {"n.text_num", "12", 12, true},   {"n.abc", "abc", 0, false},
      {"n.text_true", "true", 1, true}, {"n.one", "1", 1, true},
      {"n.zero", "0", 0, false},        {"n.frac", "1.5", 0, false},
      {"n.whole", "3.0", 3, true},      {"n.hex", "0x1f", 31, true},
      {"n.neg", "-7", -7, true},        {"n.off", "off", 0, false},
      {"n.map", "", 0, false},          {"n.list", "", 0, false},
      {"n.missing", "", 0, false},      {"nowhere.at.all", "", 0, false},
      {"n.one.deeper", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(l.loader.GetString(c.key), c.text);
    EXPECT_EQ(l.loader.GetInt(c.key), c.integer);
    EXPECT_EQ(l.loader.GetBool(c.key), c.boolean);
  }
  // The other layers convert the same way.
  EnvVar env("ENV.PORT", "8080");
  l.loader.AutomaticEnv();
  l.loader.Set("set.flag", "on");
  EXPECT_EQ(l.loader.GetInt("env.port"), 8080);
  EXPECT_TRUE(l.loader.GetBool("set.flag"));
}

TEST(ConfigTest, SectionsComeFromTheFileAlone) {
  Loaded l("mysql:\n  address: file-host\n  port: 3306\n");
  EnvVar env("MYSQL.ADDRESS", "env-host");
  l.loader.AutomaticEnv();
  l.loader.Set("mysql.port", "1");
  // Asserting first proves that both overrides are active, so the file values that Decode returns
  // below cannot be an override that simply went unused.
  ASSERT_EQ(l.loader.GetString("mysql.address"), "env-host");

  std::string address;
  uint16_t port = 0;
  // Decode ignores the environment and Set layers: address stays "file-host" and port stays 3306,
  // although Set gave "1".
  ASSERT_FALSE(l.loader.Decode("mysql", {{"address", &address}, {"port", &port}}));
  EXPECT_EQ(address, "file-host");
  EXPECT_EQ(port, 3306);
  EXPECT_EQ(l.loader.Sub("mysql").Get("port").Text(), "3306");
}

// Mixed-case keys in the file, in Set and in Decode all match lookups in other cases; Keys reports
// "ADDRESS" and "Port" back as address and port.
TEST(ConfigTest, KeysAndMembersIgnoreCase) {
  Loaded l("Redis:\n  PassWord: secret\nMySQL:\n  ADDRESS: db\n  Port: \"3306\"\n");
  for (std::string_view key : {"redis.password", "REDIS.PASSWORD", "Redis.PassWord"}) {
    EXPECT_EQ(l.loader.GetString(key), "secret") << key;
  }
  l.loader.Set("Mixed.Case", "v");
  EXPECT_EQ(l.loader.GetString("mixed.CASE"), "v");

  std::string address;
  int32_t port = 0;
  ASSERT_FALSE(l.loader.Decode("MYSQL", {{"Address", &address}, {"port", &port}}));
  EXPECT_EQ(address, "db");
  EXPECT_EQ(port, 3306);
  EXPECT_EQ(l.loader.Sub("mysql").Keys(), (std::vector<std::string>{"address", "port"}));
}

// Lists are joined with commas so a vector case compares against one string: [a, 2, true] shows as
// "a,2,true".
template <class T>
std::string Show(const T& v) {
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return fmt::format("{}", fmt::join(v, ","));
  } else {
    return fmt::format("{}", v);
  }
}

// Decodes one member of section v into a T and shows the result or the error.
template <class T>
std::string DecodeAs(const Loader& l, std::string_view key) {
  // Value-initialised, so a member the section lacks shows as its zero value; the "error: " prefix
  // keeps a failure apart from a decoded value.
  T v{};
  if (Error err = l.Decode("v", {{key, &v}})) return "error: " + err.Message();
  return Show(v);
}

TEST(ConfigTest, DecodeConvertsLooselyAndNamesTheMemberItCannot) {
  Loaded l(R"(
v:
  text_port: "3306"
  num: 42
  flag: true
  text_true: "true"
  one: 1
  off: "off"
  abc: abc
  big: 70000
  neg: -1
  frac: 1.5
  whole: 3306.0
  hex: 0x10
  i64max: 9223372036854775807
  i64over: 9223372036854775808
  ratio: 0.25
  map: {a: 1}
  list: [a, 2, true]
  nested_list: [[a]]
  single: solo
  empty:
  quoted_empty: ""
  sub:
    deep: "7"
)");
  using Decoder = std::string (*)(const Loader&, std::string_view);
  // Each case decodes one member of section v into the type its decoder names and compares the
  // shown result or error.
  struct Case {
    std::string_view key;
    Decoder decode;
    std::string want;
  };
  // "i64over" is one past the int64 maximum, so it fits uint64 but is out of range for int64.
  // "big" (70000) exceeds uint16's 65535, and "neg" (-1) is out of range for uint32 rather than
  // wrapping. "whole" (3306.0) converts because it has no fraction, while "frac" (1.5) fails.
  // "single" becomes a one-item list, "SUB.Deep" reaches a nested member in any case, and both
  // empty values decode as 0. Errors name the member, the target type and the text.
  const Case cases[] = {
      {"text_port", DecodeAs<int32_t>, "3306"},
      {"text_port", DecodeAs<uint16_t>, "3306"},
      {"num", DecodeAs<std::string>, "42"},
      {"flag", DecodeAs<std::string>, "true"},
      {"text_true", DecodeAs<bool>, "true"},
      {"one", DecodeAs<bool>, "true"},
      {"off", DecodeAs<bool>, "false"},
      {"flag", DecodeAs<int32_t>, "1"},
      {"whole", DecodeAs<int64_t>, "3306"},
      {"hex", DecodeAs<int32_t>, "16"},
      {"neg", DecodeAs<int32_t>, "-1"},
      {"i64max", DecodeAs<int64_t>, "9223372036854775807"},
      {"i64over", DecodeAs<uint64_t>, "9223372036854775808"},
      {"ratio", DecodeAs<double>, "0.25"},
      {"num", DecodeAs<double>, "42"},
      {"list", DecodeAs<std::vector<std::string>>, "a,2,true"},
      {"single", DecodeAs<std::vector<std::string>>, "solo"},
      {"SUB.Deep", DecodeAs<int32_t>, "7"},
      {"empty", DecodeAs<int32_t>, "0"},
      {"quoted_empty", DecodeAs<int32_t>, "0"},
      {"absent", DecodeAs<std::string>, ""},
      {"abc", DecodeAs<int32_t>, R"(error: cannot parse 'abc' as int32: "abc")"},
      {"abc", DecodeAs<bool>, R"(error: cannot parse 'abc' as bool: "abc")"},
      {"abc", DecodeAs<double>, R"(error: cannot parse 'abc' as float: "abc")"},
      {"frac", DecodeAs<int64_t>, R"(error: cannot parse 'frac' as int64: "1.5")"},
      {"big", DecodeAs<uint16_t>,
       R"(error: cannot parse 'big' as uint16: "70000" is out of range)"},
      {"neg", DecodeAs<uint32_t>, R"(error: cannot parse 'neg' as uint32: "-1" is out of range)"},
      {"i64over", DecodeAs<int64_t>,
       R"(error: cannot parse 'i64over' as int64: "9223372036854775808" is out of range)"},
      {"map", DecodeAs<std::string>, "error: cannot parse 'map' as string: got a mapping"},
      {"map", DecodeAs<int32_t>, "error: cannot parse 'map' as int32: got a mapping"},
      {"list", DecodeAs<std::string>, "error: cannot parse 'list' as string: got a list"},
      {"nested_list", DecodeAs<std::vector<std::string>>,
       "error: cannot parse 'nested_list' as list: item 0 is a list"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(l.loader, c.key), c.want) << c.key;
  }
}

// "bare:" holds no value and, like an absent section, decodes without error; only the scalar
// section fails. Every field is reset even when Decode fails, as the stale starting values show.
TEST(ConfigTest, SectionWithoutMembersDecodesEmpty) {
  Loaded l("bare:\nscalar: text\n");
  struct Case {
    std::string_view section;
    std::string want_error;
  };
  const Case cases[] = {
      {"absent", ""},
      {"bare", ""},
      {"scalar", "cannot decode a scalar as a record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    // Left over from an earlier decode; must not survive.
    std::string address = "stale";
    int64_t port = 99;
    bool tls = true;
    Error err = l.loader.Decode(c.section, {{"address", &address}, {"port", &port}, {"tls", &tls}});
    EXPECT_EQ(err.Message(), c.want_error);
    EXPECT_EQ(address, "");
    EXPECT_EQ(port, 0);
    EXPECT_FALSE(tls);
  }
}

// At the first Read, "none" holds no file, so first wins over second. From then on the path is
// fixed, so a file that later appears in "none" is never read.
TEST(ConfigTest, FirstDirectoryWithTheFileWinsForGood) {
  TempDir none, first, second;
  WriteFile(first.File(), "from: first\n");
  WriteFile(second.File(), "from: second\n");
  Loader l;
  for (const auto* d : {&none, &first, &second}) l.AddConfigPath(d->path());
  ASSERT_FALSE(l.Read());
  EXPECT_EQ(l.ConfigFile(), first.File());
  EXPECT_EQ(l.GetString("from"), "first");

  // A file appearing earlier in the search later does not move it.
  WriteFile(none.File(), "from: none\n");
  ASSERT_FALSE(l.Read());
  EXPECT_EQ(l.ConfigFile(), first.File());
  EXPECT_EQ(l.GetString("from"), "first");
}

TEST(ConfigTest, NotFoundListsTheDirectories) {
  TempDir a, b;
  Loader l;
  l.AddConfigPath(a.path());
  // The expected message lists b's path without the trailing slash added here.
  l.AddConfigPath(b.path().string() + "/");
  Error err = l.Read();
  EXPECT_EQ(err.Message(), fmt::format("Config File \"config\" Not Found in \"[{} {}]\"",
                                       a.path().string(), b.path().string()));
  EXPECT_EQ(l.ConfigFile(), "");
}

TEST(ConfigTest, FilesThatCannotServeFailTheRead) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;  // after the path
  };
  // Each message starts with the file path, which the find below checks. A comment-only file
  // counts as empty. The alias inside its own anchor is reported as nested too deeply. "project:
  // 5" fails only because RequireMappings names project.
  const Case cases[] = {
      {"invalid YAML", "a: [1, 2\n", ": yaml-cpp: error at line"},
      {"empty", "", " is empty"},
      {"comments only", "# nothing yet\n", " is empty"},
      {"top level is a list", "- a\n- b\n", ": the top level is not a mapping"},
      {"top level is a scalar", "just text\n", ": the top level is not a mapping"},
      {"alias inside its own anchor", "a: &x [1, *x]\n", ": nested too deeply"},
      {"a section as a scalar", "project: 5\n", ": project is a scalar, not a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir.File(), c.text);
    Loader l;
    l.AddConfigPath(dir.path());
    l.RequireMappings({"project"});
    Error err = l.Read();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(dir.File().string() + c.want), std::string::npos) << err.Message();
  }
}

TEST(ConfigTest, UnreadableFileFailsTheRead) {
  // Root bypasses file permissions, so chmod 0 would not make the read fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  WriteFile(dir.File(), "a: 1\n");
  ::chmod(dir.File().c_str(), 0);
  Loader l;
  l.AddConfigPath(dir.path());
  Error err = l.Read();
  EXPECT_EQ(err.Message(), "read config file: open " + dir.File().string() + ": permission denied");
}

TEST(ConfigTest, FailedReReadKeepsTheOldValues) {
  // Each bad file fails Read but leaves the old values and Generation at 1. The good rewrite then
  // replaces the whole file: "b", absent from it, reads "" and Generation becomes 2.
  for (std::string_view bad : {"a: [oops\n", "", "- a\n"}) {
    SCOPED_TRACE(bad);
    Loaded l("a: old\nb: kept\n");
    WriteFile(l.dir.File(), bad);
    EXPECT_TRUE(l.loader.Read());
    EXPECT_EQ(l.loader.GetString("a"), "old");
    EXPECT_EQ(l.loader.Sub("").Get("b").Text(), "kept");
    EXPECT_EQ(l.loader.Generation(), 1u);

    WriteFile(l.dir.File(), "a: new\n");
    ASSERT_FALSE(l.loader.Read());
    EXPECT_EQ(l.loader.GetString("a"), "new");
    EXPECT_EQ(l.loader.GetString("b"), "");
    EXPECT_EQ(l.loader.Generation(), 2u);
  }
}

TEST(ConfigTest, WatchTakesRewritesAndRenames) {
  struct Case {
    const char* what;
    void (*write)(const fs::path&, std::string_view);
  };
  const Case cases[] = {{"rewrite in place", WriteFile}, {"rename over", ReplaceFile}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loaded l("a: 1\ngone: soon\n");
    // Generation is sampled after Watch starts and before the write, so a rise proves the watcher
    // took this write; "gone" reading "" shows that a reload replaces the values rather than
    // merging them.
    ASSERT_FALSE(l.loader.Watch());
    const uint64_t before = l.loader.Generation();
    c.write(l.dir.File(), "a: 2\n");
    ASSERT_TRUE(WaitFor([&] { return l.loader.Generation() > before; }));
    EXPECT_EQ(l.loader.GetInt("a"), 2);
    EXPECT_EQ(l.loader.GetString("gone"), "");
  }
}

// A writer caught midway must never blank the configuration: the old values
// stay until a good file arrives, and nothing is logged meanwhile (a file that
// is good a moment later was no refused edit).
TEST(ConfigTest, WatchSkipsBadFilesUntilAGoodOneArrives) {
  // The capture exists before Watch starts, so any warning from the reload thread is recorded.
  LogCapture logs;
  Loaded l("marker: start\n");
  ASSERT_FALSE(l.loader.Watch());

  std::atomic<bool> stop{false};
  std::atomic<int> blanks{0};
  // The sampler reads continuously while each bad file is briefly on disk and counts any moment
  // the marker is blank.
  std::thread sampler([&] {
    while (!stop.load()) {
      if (l.loader.GetString("marker").empty()) blanks.fetch_add(1);
    }
  });
  struct Case {
    const char* what;
    std::string_view bad;
  };
  const Case cases[] = {
      {"invalid YAML", "marker: [oops\n"},
      {"truncated first", ""},
      {"top level is a list", "- marker\n"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round expects a new value ("good1", "good2", ...), so the wait cannot pass on the
    // previous round's value.
    const std::string want = fmt::format("good{}", ++round);
    WriteFile(l.dir.File(), c.bad);
    WriteFile(l.dir.File(), "marker: " + want + "\n");
    EXPECT_TRUE(WaitFor([&] { return l.loader.GetString("marker") == want; }));
  }
  stop.store(true);
  sampler.join();
  EXPECT_EQ(blanks.load(), 0);
  // No warning is expected, because each bad file was replaced by a good one before the moment the
  // watcher waits before refusing an edit.
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{});
}

// An edit the loader cannot take is told to the operator once, naming the file and the
// reason, and the values in force stay; the next good file is taken as before.
TEST(ConfigTest, RefusedEditIsLoggedOnceAndTheValuesStay) {
  struct Case {
    const char* what;
    std::string bad;
    std::string reason;  // with %s for the path
  };
  // Each reason follows the common warning prefix; for the binary case only the path is checked,
  // so any reason after it matches.
  const Case cases[] = {
      {"invalid YAML", "mysql: [unclosed\n", "parse config file {}: yaml-cpp: error at line"},
      {"empty", "", "config file {} is empty"},
      {"binary junk", std::string("\x7f\x00\xff\xfe: [\x01\n", 9), "config file {}"},
      {"a section as a scalar", "project: 5\n",
       "config file {}: project is a scalar, not a mapping"},
      {"a section as a list", "mysql: [a, b]\n", "config file {}: mysql is a list, not a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir.File(), "project:\n  frontend: http://in.force\nmysql:\n  host: db\n");
    Loader l;
    l.AddConfigPath(dir.path());
    // With both sections required, "project: 5" and "mysql: [a, b]" parse as YAML but are refused
    // like invalid files.
    l.RequireMappings({"mysql", "project"});
    ASSERT_FALSE(l.Read());
    ASSERT_FALSE(l.Watch());
    // The capture starts after the initial Read and Watch, so it counts only warnings caused by
    // the edits below.
    LogCapture logs;
    const std::string warning =
        "level=warning msg=\"config edit refused, the values in force stay: " +
        fmt::format(fmt::runtime(c.reason), dir.File().string());
    auto warnings = [&] {
      size_t n = 0;
      // Counts matching lines, so a count of exactly one means one warning, not one per retry of
      // the same file.
      for (const auto& line : logs.Lines()) n += line.find(warning) != std::string::npos;
      return n;
    };

    WriteFile(dir.File(), c.bad);
    ASSERT_TRUE(WaitFor([&] { return warnings() == 1; })) << fmt::format("{}", logs.Lines());
    EXPECT_EQ(l.GetString("project.frontend"), "http://in.force");
    EXPECT_EQ(l.GetString("mysql.host"), "db");
    // A refused edit takes no version, so Generation stays at 1.
    EXPECT_EQ(l.Generation(), 1u);
    // The same file written again is the same refused edit.
    WriteFile(dir.File(), c.bad);
    WriteFile(dir.File(), "project:\n  frontend: http://next\n");
    ASSERT_TRUE(WaitFor([&] { return l.GetString("project.frontend") == "http://next"; }));
    // The repeated bad write added no second warning, even though a good file followed it.
    EXPECT_EQ(warnings(), 1u);
    // Once a good file was taken, the same mistake is a new edit.
    WriteFile(dir.File(), c.bad);
    EXPECT_TRUE(WaitFor([&] { return warnings() == 2; }));
    EXPECT_EQ(l.GetString("project.frontend"), "http://next");
  }
}

// Watch needs a file found by Read. A Loader that never read fails at once. One whose directory
// was removed after Read fails with an error naming that directory.
TEST(ConfigTest, WatchSetUpFailuresAreErrors) {
  {
    Loader l;
    Error err = l.Watch();
    EXPECT_EQ(err.Message(), "config watch: no config file was read");
  }
  {
    auto l = std::make_unique<Loaded>("a: 1\n");
    const std::string dir = l->dir.path().string();
    fs::remove_all(dir);
    Error err = l->loader.Watch();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(dir), std::string::npos) << err.Message();
  }
}

// Readers during reloads see one whole file or the other, never a mix.
TEST(ConfigTest, ConcurrentReadersSeeWholeFiles) {
  // Every value in a file carries the same tag, so a reader that mixed two files would find values
  // that differ.
  auto file = [](char tag) {
    return fmt::format("tag: {0}\ns:\n  a: {0}\n  b: {0}\n  c: {0}\nlist: [{0}, {0}]\n", tag);
  };
  Loaded l(file('A'));
  ASSERT_FALSE(l.loader.Watch());

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> blank{0};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  // Four readers check three paths: Decode from one snapshot, a Sub root held across several Gets,
  // and GetString never reading blank.
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string a, b, c;
        if (l.loader.Decode("s", {{"a", &a}, {"b", &b}, {"c", &c}}) || a != b || b != c) {
          torn.fetch_add(1);
        }
        Section root = l.loader.Sub("");
        auto items = root.Get("list").Items();
        if (root.Get("tag").Text() != root.Get("s.a").Text() || items.size() != 2 ||
            items[1].Text() != root.Get("tag").Text()) {
          torn.fetch_add(1);
        }
        if (l.loader.GetString("tag").empty()) blank.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  // Rounds alternate B and A; round 39 is odd and writes A, which the final check expects. Each
  // round waits for Generation to move before the next write, so every version is taken.
  for (int i = 0; i < 40; ++i) {
    const uint64_t before = l.loader.Generation();
    ReplaceFile(l.dir.File(), file(i % 2 == 0 ? 'B' : 'A'));
    if (!WaitFor([&] { return l.loader.Generation() > before; })) {
      ADD_FAILURE() << "no reload in round " << i;
      break;
    }
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  // A positive count proves the readers actually ran while the reloads happened.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(blank.load(), 0);
  EXPECT_EQ(l.loader.GetString("tag"), "A");
}

}  // namespace
}  // namespace platform::config
