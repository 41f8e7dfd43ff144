// What /system/info and /basics/storage show of the host: its OS, time zone,
// CPU, memory, disks and logged-in users, from the host statistics library
// and the programs timedatectl and df.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/process/process.h"

namespace tools::system {

// One information item: a text, a number or a list of texts, with its
// Chinese caption.
struct KeyVal {
  std::string Key{};
  std::variant<std::string, int64_t, std::vector<std::string>> Value{};
  std::string Label{};
};

// One file system as df prints it (sizes in its human-readable form).
struct DiskUsage {
  std::string Path{};
  std::string Total{};
  std::string Free{};
  std::string Used{};
  std::string Percent{};
};

struct Options {
  std::string version{};  // "app.version"
  // nullptr: platform::process::System().
  platform::process::Runner* runner = nullptr;
  // The CPU usage is measured over one second of this; unset, it sleeps.
  std::function<void(std::chrono::milliseconds)> sleep = nullptr;
  std::function<std::chrono::system_clock::time_point()> now = nullptr;
  std::string os_release = "/etc/os-release";
};

// "software_version", "timezone", "server_time", "os", "host", "booted_at",
// "cpu", "memory", "swap_memory", "disk", "disk_io", "users", in that
// order. A failing part ends the call with its error ("获取内存信息失败: %v");
// a failing timedatectl gives "Asia/Shanghai".
platform::Result<std::vector<KeyVal>> SystemInfo(const Options& options);

// The file system holding path, from "df -h"; "获取磁盘信息失败: %v" when df
// fails or prints no such line.
platform::Result<DiskUsage> DiskInfoTargetPath(const std::string& path,
                                               platform::process::Runner& runner);

}  // namespace tools::system
