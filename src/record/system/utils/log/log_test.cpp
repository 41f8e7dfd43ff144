/*
 * Checks the caller suffix from file and function names through to its three shapes. It then
 * checks the captured log end to end: every level but info carries the suffix, and a level below
 * the threshold writes nothing. Print joining puts blanks only between non-text values, and both
 * fatal forms exit with status 1.
 */
#include "record/system/utils/log/log.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/log_capture.h"

namespace record::system::utils::log {

// Its full name is quarn/record/system/utils/log.Probe.Call, so its suffix reads "record
// log.Probe.Call".
struct Probe {
  unsigned Call() {
    Errorf("{} probe {}", "[COMM-APP]", 1);
    // This is the line of the Errorf call above, which the suffix must carry.
    return __LINE__ - 1;
  }
};

namespace {

TEST(CallerSuffixTest, FullNameFromFileAndFunction) {
  constexpr std::string_view kSrc = QUARN_TEST_SRC_DIR;
  struct Case {
    std::string file;
    std::string_view function;
    std::string_view want;
  };
  // Init's reference return type is cut at the last top-level blank, and the lambda's parens end
  // the name at Run. The [with ...] tail is dropped, and the /elsewhere path is placed by its
  // "/src/".
  const Case cases[] = {
      {std::string(kSrc) + "record/system/app/app.cpp", "void record::system::app::APP::Run()",
       "quarn/record/system/app.APP.Run"},
      {std::string(kSrc) + "record/system/app/app.cpp",
       "record::system::app::APP& record::system::app::APP::Init(std::string, const "
       "record::system::config::Conf*)",
       "quarn/record/system/app.APP.Init"},
      {std::string(kSrc) + "tools/recorddevice/mapper.cpp",
       "void tools::recorddevice::Mapper::keepAlive(std::chrono::seconds)",
       "quarn/server/tools/recorddevice.Mapper.keepAlive"},
      {std::string(kSrc) + "internal/watcher/watcher.cpp",
       "std::expected<int, platform::Error> internal::watcher::{anonymous}::path2Course(const "
       "std::string&)",
       "quarn/server/internal/watcher.path2Course"},
      {std::string(kSrc) + "record/system/app/app.cpp",
       "record::system::app::APP::Run()::<lambda()>", "quarn/record/system/app.APP.Run"},
      {std::string(kSrc) + "cmd/tolvane/main.cpp", "int main(int, char**)", "main.main"},
      {"/elsewhere/src/internal/dao/dao.cpp",
       "void internal::dao::Dao::Save(const std::vector<int>&) [with T = int]",
       "quarn/server/internal/dao.Dao.Save"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FullName(c.file, c.function), c.want) << c.function;
}

TEST(CallerSuffixTest, ThreeShapes) {
  struct Case {
    std::string_view full_name;
    unsigned line;
    std::string_view want;
  };
  // "quarn/server.Run" has only two segments, so it takes the shape without a folder.
  const Case cases[] = {
      {"quarn/record/system/app.APP.Run", 57, " <record app.APP.Run 57>"},
      {"quarn/server/internal/dao.Dao.Save", 9, " <server dao.Dao.Save 9>"},
      {"quarn/server.Run", 3, " <server.Run 3>"},
      {"main.main", 12, " <- ->"},
      {"", 12, " <- ->"},
  };
  for (const auto& c : cases) EXPECT_EQ(logFuncInfo(c.full_name, c.line), c.want);
}

class LogCaptureTest : public testing::Test {
 protected:
  tests::support::LogCapture capture;
};

TEST_F(LogCaptureTest, EveryLevelButInfoCarriesTheSuffix) {
  unsigned line = Probe().Call();
  Infof("{} plain", "[COMM-APP]");
  Errorln("a", 1, true);
  Warnln("w");
  // After the threshold is raised to error, Warnf writes nothing, so four lines remain.
  platform::log::SetLevel(platform::log::Level::kError);
  Warnf("dropped");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with(
      fmt::format("msg=\"[COMM-APP] probe 1 <record log.Probe.Call {}>\"", line)))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("level=info msg=\"[COMM-APP] plain\"")) << lines[1];
  // Println joining puts a blank between every pair of values, text or not.
  EXPECT_NE(lines[2].find("level=error msg=\"a 1 true <record log."), std::string::npos);
  EXPECT_NE(lines[3].find("level=warning msg=\"w <record log."), std::string::npos);
}

TEST(PrintTextTest, BlanksOnlyBetweenNonTextNeighbours) {
  // "a" and 1 get no blank because one of them is text, and 1 and 2 do. "b" and "c" are both text.
  EXPECT_EQ(PrintText("a", 1, 2, "b", "c"), "a1 2bc");
  EXPECT_EQ(PrintText(platform::Error("boom")), "boom");
  EXPECT_EQ(PrintlnText("a", 1, 2, "b"), "a 1 2 b");
}

TEST(FatalDeathTest, FatalExitsOneWithTheSuffix) {
  EXPECT_EXIT(Fatalf("{} application config is nil", "[COMM-APP]"), testing::ExitedWithCode(1),
              "level=fatal msg=\"\\[COMM-APP\\] application config is nil <record log\\.");
  // Fatal uses Print joining, hence "x1 2" with no blank after the text.
  EXPECT_EXIT(Fatal("x", 1, 2), testing::ExitedWithCode(1), "msg=\"x1 2 <record log\\.");
}

}  // namespace
}  // namespace record::system::utils::log
