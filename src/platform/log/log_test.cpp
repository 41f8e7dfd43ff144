/*
 * Tests the logger: the entry layout and its escaping through FormatLine, level-name parsing,
 * filtering by the process-wide level with entries caught by LogCapture, and the panic and fatal
 * paths. The fatal and uncaught-panic cases run as death tests, so only a child process ends.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

#include <thread>
#include <vector>

namespace platform::log {
namespace {

using tests::support::LogCapture;

TEST(LogTest, LineLayoutEscapesSoOneEntryStaysOneLine) {
  struct Case {
    std::string_view message;
    std::string_view want;
  };
  // A quote, newline, backslash, tab and the byte 0x01 each come out as an escape sequence, so
  // each expected entry stays on one line, while non-ASCII text passes through unescaped.
  const Case cases[] = {
      {"plain", R"(time="2024-09-29 15:06:50" level=warning msg="plain")"},
      {"say \"hi\"\nnext", R"(time="2024-09-29 15:06:50" level=warning msg="say \"hi\"\nnext")"},
      {"a\\b\tc\x01", R"(time="2024-09-29 15:06:50" level=warning msg="a\\b\tc\x01")"},
      {"中文：好", R"(time="2024-09-29 15:06:50" level=warning msg="中文：好")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine("2024-09-29 15:06:50", Level::kWarning, c.message), c.want);
  }
}

TEST(LogTest, ParseLevelNames) {
  struct Case {
    std::string_view in;
    std::optional<Level> want;
  };
  const Case cases[] = {
      {"WARN", Level::kWarning}, {"warning", Level::kWarning}, {"Error", Level::kError},
      {"panic", Level::kPanic},  {"fatal", Level::kFatal},     {"INFO", Level::kInfo},
      {"debug", Level::kDebug},  {"trace", Level::kTrace},     {"verbose", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.in), c.want) << c.in;
}

TEST(LogTest, LevelFiltersLessSevereEntries) {
  LogCapture cap;
  // The level is process-wide, so each test sets the one it needs rather than inheriting an
  // earlier test's.
  SetLevel(Level::kWarning);
  Infof("dropped {}", 1);
  Debugf("dropped");
  Warnf("kept {}", 2);
  Errorf("kept {}", 3);
  ASSERT_EQ(cap.Lines().size(), 2u);
  EXPECT_NE(cap.Lines()[0].find("level=warning msg=\"kept 2\""), std::string::npos);
  EXPECT_NE(cap.Lines()[1].find("level=error msg=\"kept 3\""), std::string::npos);
}

TEST(LogTest, PanicWritesThenThrows) {
  LogCapture cap;
  // Panic is the lowest level value, so this setting filters every other entry, yet the panic
  // entry is still written before the throw.
  SetLevel(Level::kPanic);
  EXPECT_THROW(Panicf("load config error: {}", "boom"), PanicError);
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_NE(cap.Lines()[0].find("level=panic msg=\"load config error: boom\""), std::string::npos);
}

TEST(LogDeathTest, FatalExitsOneWhateverTheLevel) {
  EXPECT_EXIT(
      {
        SetLevel(Level::kPanic);
        Fatalf("bye {}", 1);
      },
      testing::ExitedWithCode(1), "level=fatal msg=\"bye 1\"");
}

TEST(LogDeathTest, UncaughtPanicReportsAndExitsTwo) {
  // The exception escapes the thread's function, so std::terminate runs the installed handler; the
  // (.|\n)* part of the pattern spans the lines between the entry and the "panic:" report.
  EXPECT_EXIT(
      {
        InstallCrashHandler();
        std::thread([] { Panicf("worker {}", "died"); }).join();
      },
      testing::ExitedWithCode(2), "level=panic msg=\"worker died\"(.|\n)*panic: worker died");
}

}  // namespace
}  // namespace platform::log
