/*
 * Checks SystemInfo with a RecordingRunner answering for timedatectl and df, while the statistics
 * come from the real host, so host-dependent values are only checked for shape. DiskInfoTargetPath
 * is checked against the real df and against canned output.
 */
#include "tools/system/system.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/fakes/recording_runner.h"
#include "tools/system/json.h"

namespace tools::system {
namespace {

using tests::fakes::RecordingRunner;

// The header is skipped and two rows are parsed; "weird line" has two fields and the piece after
// the final newline has none, so both are dropped.
constexpr const char* kDf =
    "Filesystem      Size  Used Avail Use% Mounted on\n"
    "/dev/vda        252G   45G  196G  19% /\n"
    "tmpfs           7.8G     0  7.8G   0% /dev/shm\n"
    "weird line\n";

TEST(SystemInfoTest, ItemsInOrderWithTheirLabels) {
  // timedatectl is made to fail, which must not fail the call; item 1 then holds the fallback
  // zone.
  RecordingRunner runner;
  runner.Always("timedatectl status", platform::Fail("exec: \"timedatectl\": executable file "
                                                     "not found in $PATH"));
  runner.Always("df -h", RecordingRunner::Exited(0, kDf));
  // The no-op sleep skips the one-second CPU wait.
  auto info = SystemInfo(
      {.version = "R08.06.00", .runner = &runner, .sleep = [](std::chrono::milliseconds) {}});
  ASSERT_TRUE(info) << info.error().Message();
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& kv : *info) keys.emplace_back(kv.Key, kv.Label);
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::string>>{
                      {"software_version", "软件版本"},
                      {"timezone", "时区"},
                      {"server_time", "服务器时间"},
                      {"os", "操作系统"},
                      {"host", "主机名"},
                      {"booted_at", "启动时间"},
                      {"cpu", "CPU 负载"},
                      {"memory", "内存总量"},
                      {"swap_memory", "交换分区"},
                      {"disk", "磁盘使用"},
                      {"disk_io", "磁盘读写"},
                      {"users", "用户信息"},
                  }));
  auto text = [&](size_t i) { return std::get<std::string>((*info)[i].Value); };
  EXPECT_EQ(text(0), "R08.06.00");
  EXPECT_EQ(text(1), "Asia/Shanghai");
  // Only the length of the server time is checked, since it comes from the real clock.
  EXPECT_EQ(text(2).size(), 19u);
  // The os text starts with the OS name the library reports for this host, lowercased.
  EXPECT_TRUE(text(3).starts_with("linux ")) << text(3);
  EXPECT_FALSE(text(4).empty());
  EXPECT_TRUE(text(6).starts_with("用户：") && text(6).ends_with(" %")) << text(6);
  EXPECT_TRUE(text(7).starts_with("总共：") && text(7).ends_with(" MB")) << text(7);
  EXPECT_EQ(std::get<std::vector<std::string>>((*info)[9].Value),
            (std::vector<std::string>{
                "设备：/dev/vda，挂载点：/，总共：252G，已用：45G，剩余：196G，使用率：19%",
                "设备：tmpfs，挂载点：/dev/shm，总共：7.8G，已用：0，剩余：7.8G，使用率：0%"}));
  // Serialisation keeps the key, value, label order.
  EXPECT_EQ(nlohmann::ordered_json((*info)[0]).dump(),
            R"({"key":"software_version","value":"R08.06.00","label":"软件版本"})");

  // One df run exiting 1 is enough to fail the whole call with the disk message, even though the
  // earlier items succeeded.
  runner.Once("df -h", RecordingRunner::Exited(1));
  EXPECT_EQ(
      SystemInfo({.runner = &runner, .sleep = [](std::chrono::milliseconds) {}}).error().Message(),
      "获取磁盘信息失败: exit status 1");
}

TEST(SystemInfoTest, TimezoneFromTheFourthLine) {
  struct Case {
    std::string out, zone;
  };
  // The first case keeps its parenthetical, since only text after a second colon is cut. "a\nb\n"
  // splits into three pieces, which is too few, and a fourth line with no colon also falls back.
  const Case cases[] = {
      {"               Local time: Sun 2024-09-29 15:06:50 CST\n"
       "           Universal time: Sun 2024-09-29 07:06:50 UTC\n"
       "                 RTC time: Sun 2024-09-29 07:06:50\n"
       "                Time zone: Asia/Shanghai (CST, +0800)\n",
       "Asia/Shanghai (CST, +0800)"},
      {"a\nb\nc\nTime zone: Europe/Berlin\n", "Europe/Berlin"},
      {"a\nb\n", "Asia/Shanghai"},
      {"a\nb\nc\nno colon here\n", "Asia/Shanghai"},
  };
  for (const auto& c : cases) {
    RecordingRunner runner;
    runner.Always("timedatectl", RecordingRunner::Exited(0, c.out));
    runner.Always("df", RecordingRunner::Exited(0, kDf));
    auto info = SystemInfo({.runner = &runner, .sleep = [](std::chrono::milliseconds) {}});
    ASSERT_TRUE(info);
    EXPECT_EQ(std::get<std::string>((*info)[1].Value), c.zone) << c.out;
  }
}

TEST(DiskInfoTargetPathTest, MountPointOfThePath) {
  // Runs the real df; the root path always reports "/" as its mount point.
  auto root = DiskInfoTargetPath("/", platform::process::System());
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(root->Path, "/");
  EXPECT_FALSE(root->Total.empty());
  EXPECT_TRUE(root->Percent.ends_with("%")) << root->Percent;

  RecordingRunner runner;
  // The canned output ignores the path, so the first row's mount point "/" comes back as Path.
  runner.Always("df -h -- /data", RecordingRunner::Exited(0, kDf));
  auto usage = DiskInfoTargetPath("/data", runner);
  ASSERT_TRUE(usage);
  EXPECT_EQ(nlohmann::ordered_json(*usage).dump(),
            R"({"path":"/","total":"252G","free":"196G","used":"45G","percent":"19%"})");
  // With only a header there is no second line of fields, so the call fails and names the path.
  runner.Always("df -h -- /short", RecordingRunner::Exited(0, "Filesystem\n"));
  EXPECT_EQ(DiskInfoTargetPath("/short", runner).error().Message(),
            "获取磁盘信息失败: df printed no line for /short");
  runner.Always("df -h -- /gone", RecordingRunner::Exited(1));
  EXPECT_EQ(DiskInfoTargetPath("/gone", runner).error().Message(),
            "获取磁盘信息失败: exit status 1");
}

}  // namespace
}  // namespace tools::system
