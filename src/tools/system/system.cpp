/*
 * Gathers the host facts behind SystemInfo and DiskInfoTargetPath from libstatgrab calls and from
 * timedatectl and df run through a process::Runner. SystemInfo appends KeyVal items in a fixed
 * order. A failing statistics call or df run returns an error at once and discards what was
 * gathered; a failing timedatectl instead falls back to a default zone. Program output is cut up
 * with lines and fields, and every statistics buffer is held by a Stats guard, so each early
 * return frees it. sg_init runs once per process, before the first statistics call.
 */
#include "tools/system/system.h"

#include <statgrab.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/text.h"
#include "record/system/tools/datetime.h"
#include "tools/host/os_release.h"
#include "tools/system/json.h"

namespace tools::system {

namespace process = platform::process;
using Clock = std::chrono::system_clock;

namespace {

// Splits at runs of white space, as a field-splitting reader does.
std::vector<std::string_view> fields(std::string_view line) {
  // Leading, trailing and repeated blanks give no empty fields: "  a  b " gives {"a", "b"}, and an
  // all-blank line gives none.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  // Looping while start <= size keeps the piece after the last newline, so "a\nb\n" gives {"a",
  // "b", ""} and "" gives {""}; callers that count pieces must allow for it.
  for (size_t start = 0; start <= text.size();) {
    const size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

platform::Result<std::string> output(process::Runner& runner, std::vector<std::string> argv) {
  process::Command command{.argv = std::move(argv)};
  // stderr is dropped and the run is cut off after 30 s; a nonzero exit status comes back as the
  // status error, so callers only ever see the output of successful runs.
  command.err = process::Sink::Discard();
  command.timeout = std::chrono::seconds(30);
  auto exit = runner.Run(command);
  if (!exit) return platform::Fail(exit.error());
  if (platform::Error status = exit->Status()) return platform::Fail(status);
  return std::move(exit->out);
}

// The library's statistics calls, each freed by its guard.
struct Freer {
  // Deleter for the buffers the library's _r calls return; a Stats<T> owns one and frees it with
  // sg_free_stats_buf when it leaves scope.
  void operator()(void* p) const { sg_free_stats_buf(p); }
};
template <class T>
using Stats = std::unique_ptr<T, Freer>;

platform::Error statError(std::string_view what) {
  // Joins the caller's label with the library's text for its last recorded error.
  return platform::Error(fmt::format("{}: {}", what, sg_str_error(sg_get_error())));
}

void initStatgrab() {
  static std::once_flag once;
  // call_once keeps concurrent first callers from running sg_init twice.
  std::call_once(once, [] { sg_init(1); });
}

std::string localTime(time_t t) {
  return record::system::tools::GetDatetimeStr(Clock::from_time_t(t));
}

std::string timezone(process::Runner& runner) {
  auto out = output(runner, {"timedatectl", "status"});
  if (!out) {
    platform::log::Errorf("获取时区失败: {}", out.error());
    return "Asia/Shanghai";
  }
  auto ls = lines(*out);
  // Only the fourth line is read; fewer than four pieces, or a fourth line with no colon, falls
  // back to the same zone as a failed run.
  if (ls.size() < 4) return "Asia/Shanghai";
  const std::string_view line = ls[3];
  const size_t first = line.find(':');
  if (first == std::string_view::npos) return "Asia/Shanghai";
  const std::string_view rest = line.substr(first + 1);
  // Keeps the text between the first and the second colon, trimmed: "Time zone: Europe/Berlin"
  // gives "Europe/Berlin", and a line with no second colon keeps its whole tail, parentheses
  // included.
  return std::string(platform::TrimSpace(rest.substr(0, rest.find(':'))));
}

// Bytes to mebibytes: 1073741824 bytes gives 1024.0, printed as 1024.00.
double mb(unsigned long long bytes) { return static_cast<double>(bytes) / 1048576.0; }

}  // namespace

void to_json(nlohmann::ordered_json& j, const KeyVal& v) {
  nlohmann::ordered_json value;
  // Each variant alternative converts on its own: a string stays a JSON string, int64_t becomes a
  // number and a vector of strings becomes an array.
  std::visit([&](const auto& x) { value = x; }, v.Value);
  j = nlohmann::ordered_json{{"key", v.Key}, {"value", std::move(value)}, {"label", v.Label}};
}

void to_json(nlohmann::ordered_json& j, const DiskUsage& v) {
  j = nlohmann::ordered_json{{"path", v.Path},
                             {"total", v.Total},
                             {"free", v.Free},
                             {"used", v.Used},
                             {"percent", v.Percent}};
}

platform::Result<std::vector<KeyVal>> SystemInfo(const Options& options) {
  initStatgrab();
  // An unset runner or clock falls back to the real process runner and system clock, so tests can
  // substitute both.
  process::Runner& runner = options.runner != nullptr ? *options.runner : process::System();
  const Clock::time_point now = options.now ? options.now() : Clock::now();
  std::vector<KeyVal> out;
  out.push_back({"software_version", options.version, "软件版本"});
  out.push_back({"timezone", timezone(runner), "时区"});
  out.push_back({"server_time", record::system::tools::GetDatetimeStr(now), "服务器时间"});

  size_t n = 0;
  // n is reused as the out-count of every _r call below; each call overwrites it before it is
  // checked.
  Stats<sg_host_info> host(sg_get_host_info_r(&n));
  if (!host || n == 0)
    return platform::Fail("获取主机信息失败: " + statError("host info").Message());
  const host::OSReleaseInfo release = host::GetOSReleaseInfo(options.os_release);
  // Takes the first word of the release name, lowercased. With no space, find gives npos and the
  // whole name is kept, so "Foo Linux" gives "foo" and "Foo" gives "foo".
  const std::string platform_name =
      platform::ToLowerASCII(std::string_view(release.name).substr(0, release.name.find(' ')));
  out.push_back({"os",
                 fmt::format("{} {} {}", platform::ToLowerASCII(host->os_name), platform_name,
                             release.version_id),
                 "操作系统"});
  out.push_back({"host", std::string(host->hostname != nullptr ? host->hostname : ""), "主机名"});
  // Boot time is now minus the uptime in seconds, then formatted as local time.
  out.push_back({"booted_at", localTime(Clock::to_time_t(now) - host->uptime), "启动时间"});

  Stats<sg_cpu_stats> before(sg_get_cpu_stats_r(&n));
  if (!before || n == 0) {
    return platform::Fail("获取 CPU 信息失败: " + statError("cpu stats").Message());
  }
  // The usage needs two samples a second apart; the injected sleep lets tests skip the wait.
  if (options.sleep) {
    options.sleep(std::chrono::seconds(1));
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  Stats<sg_cpu_stats> after(sg_get_cpu_stats_r(&n));
  if (!after || n == 0) {
    return platform::Fail("获取 CPU 使用率失败: " + statError("cpu stats").Message());
  }
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto busy = [](const sg_cpu_stats& s) { return s.total - s.idle - s.iowait; };
  // Busy time leaves out idle and iowait. If total rises by 400 ticks and busy by 100, usage is
  // 25.00; if total does not rise, usage is 0 rather than a division by zero.
  const double total = static_cast<double>(after->total - before->total);
  const double usage =
      total > 0 ? static_cast<double>(busy(*after) - busy(*before)) / total * 100.0 : 0.0;
  // The user, kernel and idle figures are the second sample's running totals divided by
  // sysconf(_SC_CLK_TCK), not deltas; only the usage is measured over the interval.
  out.push_back({"cpu",
                 fmt::format("用户：{:.2f}，系统：{:.2f}，空闲：{:.2f}，使用率：{:.2f} %",
                             static_cast<double>(after->user) / tick,
                             static_cast<double>(after->kernel) / tick,
                             static_cast<double>(after->idle) / tick, usage),
                 "CPU 负载"});

  Stats<sg_mem_stats> mem(sg_get_mem_stats_r(&n));
  if (!mem || n == 0) return platform::Fail("获取内存信息失败: " + statError("memory").Message());
  out.push_back({"memory",
                 fmt::format("总共：{:.2f} MB，已用：{:.2f} MB，空闲：{:.2f} MB", mb(mem->total),
                             mb(mem->used), mb(mem->free)),
                 "内存总量"});
  Stats<sg_swap_stats> swap(sg_get_swap_stats_r(&n));
  if (!swap || n == 0)
    return platform::Fail("获取交换分区信息失败: " + statError("swap").Message());
  out.push_back({"swap_memory",
                 fmt::format("总共：{:.2f} MB，已用：{:.2f} MB，空闲：{:.2f} MB", mb(swap->total),
                             mb(swap->used), mb(swap->free)),
                 "交换分区"});

  auto df = output(runner, {"df", "-h"});
  if (!df) return platform::Fail("获取磁盘信息失败: " + df.error().Message());
  std::vector<std::string> disks;
  auto df_lines = lines(*df);
  // Starting at 1 skips df's header, and rows with fewer than six fields are skipped, such as the
  // empty piece after the last newline. Columns map as device, size, used, available, use% and
  // mount point.
  for (size_t i = 1; i < df_lines.size(); ++i) {
    auto f = fields(df_lines[i]);
    if (f.size() <= 5) continue;
    disks.push_back(fmt::format("设备：{}，挂载点：{}，总共：{}，已用：{}，剩余：{}，使用率：{}",
                                f[0], f[5], f[1], f[2], f[3], f[4]));
  }
  out.push_back({"disk", std::move(disks), "磁盘使用"});

  Stats<sg_disk_io_stats> io(sg_get_disk_io_stats_r(&n));
  // A null buffer with no recorded error is taken as no disks and gives an empty list; the io
  // check in the loop covers it.
  if (!io && sg_get_error() != SG_ERROR_NONE) {
    return platform::Fail("获取磁盘 IO 信息失败: " + statError("disk io").Message());
  }
  std::vector<std::string> ios;
  for (size_t i = 0; io && i < n; ++i) {
    ios.push_back(fmt::format("磁盘：{}，读取：{:.2f} MB，写入：{:.2f} MB", io.get()[i].disk_name,
                              mb(io.get()[i].read_bytes), mb(io.get()[i].write_bytes)));
  }
  out.push_back({"disk_io", std::move(ios), "磁盘读写"});

  Stats<sg_user_stats> users(sg_get_user_stats_r(&n));
  // As with disk IO, a null buffer without an error gives an empty session list.
  if (!users && sg_get_error() != SG_ERROR_NONE) {
    return platform::Fail("获取用户信息失败: " + statError("users").Message());
  }
  std::vector<std::string> sessions;
  for (size_t i = 0; users && i < n; ++i) {
    const sg_user_stats& u = users.get()[i];
    sessions.push_back(fmt::format(
        "用户：{}，登录设备：Host: {}，登录时间：{}", u.login_name != nullptr ? u.login_name : "",
        u.hostname != nullptr ? u.hostname : "", localTime(u.login_time)));
  }
  out.push_back({"users", std::move(sessions), "用户信息"});
  return out;
}

platform::Result<DiskUsage> DiskInfoTargetPath(const std::string& path, process::Runner& runner) {
  // "--": a path that starts with "-" is a path, not an option.
  auto df = output(runner, {"df", "-h", "--", path});
  if (!df) return platform::Fail("获取磁盘信息失败: " + df.error().Message());
  auto ls = lines(*df);
  // Only the second line is read; if df prints just its header, the second piece is empty, yields
  // no fields and fails below.
  auto f = ls.size() > 1 ? fields(ls[1]) : std::vector<std::string_view>{};
  if (f.size() <= 5) return platform::Fail("获取磁盘信息失败: df printed no line for " + path);
  // Fields map by position: for "/dev/vda 252G 45G 196G 19% /", Path is "/", Total "252G", Used
  // "45G", Free "196G" and Percent "19%".
  return DiskUsage{.Path = std::string(f[5]),
                   .Total = std::string(f[1]),
                   .Free = std::string(f[3]),
                   .Used = std::string(f[2]),
                   .Percent = std::string(f[4])};
}

}  // namespace tools::system
