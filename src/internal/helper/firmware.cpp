// Firmware images pushed to many recorders, and the discovery of recorders in an address range.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "platform/config/config.h"
#include "platform/file/file.h"
#include "platform/log/log.h"
#include "platform/text.h"
#include "record/system/tools/datetime.h"
#include "tools/api/api.h"
#include "tools/codes/md5.h"
#include "tools/recorddevice/mapper.h"

namespace internal::helper {

namespace fs = std::filesystem;
namespace rd = tools::recorddevice;
using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// Below the upload tree, under a name the static trees never serve.
constexpr std::string_view kRomDir = ".rom";

// The process's file-creation mask, read without changing it.
mode_t currentUmask() {
  auto status = platform::file::ReadFile("/proc/self/status", 64 * 1024);
  if (!status) return 022;
  size_t at = status->find("\nUmask:");
  if (at == std::string::npos) return 022;
  return static_cast<mode_t>(std::strtoul(status->c_str() + at + 8, nullptr, 8) & 0777);
}

// The last element of a client's file name, as a path's base name; nothing that could name
// another place.
Result<std::string> baseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && name.size() > 1) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/" ||
      name.find('\0') != std::string_view::npos) {
    return Fail("invalid file name");
  }
  return std::string(name);
}

Error systemError(const std::error_code& ec) { return Error(platform::ErrnoText(ec.value())); }

}  // namespace

Result<fs::path> Helper::SpoolDir() {
  std::string root = config().GetString("project.uploadPath");
  if (root.empty()) return Fail("project.uploadPath is not set");
  fs::path dir = fs::path(root) / kRomDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Error::Wrap("创建文件夹失败：", systemError(ec)));
  return dir;
}

Error Helper::ClearSpool() {
  std::string root = config().GetString("project.uploadPath");
  if (root.empty()) return {};
  auto removed = tools::api::RemoveLeftoverSpools(fs::path(root) / kRomDir);
  if (!removed) return removed.error();
  if (*removed > 0) platform::log::Infof("removed {} spool files of interrupted uploads", *removed);
  return {};
}

Result<fs::path> Helper::uploadFileGetPath(const tools::api::FormFile& file) {
  auto name = baseName(file.filename);
  if (!name) return Fail(name.error());
  auto spool = SpoolDir();
  if (!spool) return Fail(spool.error());
  std::string day = record::system::tools::GetDatetimeStr(std::chrono::system_clock::now());
  fs::path dir = *spool / day.substr(0, day.find(' '));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Error::Wrap("创建文件夹失败：", systemError(ec)));

  // The spooled copy becomes the image in one step: recorders still reading an earlier
  // image of the same name keep reading it whole.
  fs::path path = dir / *name;
  if (Error err = file.Keep(path, 0666 & ~currentUmask())) {
    return Fail(Error::Wrap("创建文件失败：", err));
  }
  return path;
}

Error Helper::UpdateROM(const tools::api::FormFile& file, const std::vector<int64_t>& ids,
                        bool all) {
  auto rows = dao_->CurrentDeviceList(ids, all);
  if (!rows) return Error::Wrap("获取设备失败：", rows.error());
  auto path = uploadFileGetPath(file);
  if (!path) return Error::Wrap("上传文件失败：", path.error());

  return batchRecorders(*rows, "批量更新 ROM 失败：", [&](const model::Device& row) -> Error {
    auto client = deviceClient(row);
    if (!client) return client.error();
    auto uploaded = (*client)->UploadFile(path->string(), 1);
    if (!uploaded) return uploaded.error();
    if (Error err = (*client)->UpdateROM(uploaded->file_name)) return err;
    // The recorder restarts with the new firmware: its login is gone.
    mapper().Delete(row.IP);
    return {};
  });
}

Error Helper::Finder(std::string_view cidr) {
  auto found = mapper().AutoFind(cidr);
  if (!found) return Error::Wrap("自动查找设备失败：", found.error());
  if (found->empty()) return {};
  const std::string username = tools::codes::Md5(rd::GetDefaultUsername());
  const std::string password = tools::codes::Md5(rd::GetDefaultPassword());
  std::vector<model::Device> rows;
  for (const rd::BasicInfo& info : *found) {
    rows.push_back(model::Device{.Name = info.Name,
                                 .IP = info.IP,
                                 .DeviceID = std::to_string(info.DeviceID),
                                 .Username = username,
                                 .Password = password});
  }
  if (Error err = dao_->UpsertDevices(rows)) return Error::Wrap("创建设备失败：", err);
  return {};
}

}  // namespace internal::helper
