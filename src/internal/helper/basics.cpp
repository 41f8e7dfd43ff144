// Site settings, the logo upload and the rewrite of the server's own
// configuration when the host's address changes.
#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "internal/model/watermark.h"
#include "internal/util/path.h"
#include "platform/config/config.h"
#include "platform/file/file.h"
#include "platform/log/log.h"
#include "platform/text.h"
#include "record/system/tools/datetime.h"
#include "tools/api/api.h"
#include "tools/files/file.h"
#include "tools/yaml/yaml.h"

namespace internal::helper {

namespace {

namespace fs = std::filesystem;

// The configuration file is a few kilobytes; this only stops a runaway read.
constexpr uint64_t kMaxConfigBytes = 16u << 20;

}  // namespace

// Takes the element after the last '/' or '\\', so "C:\\fakepath\\school.JPEG" yields
// "school.JPEG" and "../../x/y.webp" yields "y.webp". That element must not be empty, "." or "..",
// must hold a dot, and must have one of seven image extensions, compared in lower case. The size
// limit is inclusive: exactly kMaxLogoBytes passes.
platform::Result<std::string> LogoFileName(std::string_view sent_name, uint64_t size) {
  const size_t slash = sent_name.find_last_of("/\\");
  const std::string name(slash == std::string_view::npos ? sent_name : sent_name.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") {
    return platform::Fail(fmt::format("logo file name {:?} is not a file name", sent_name));
  }
  static constexpr std::array<std::string_view, 7> kImages = {"png", "jpg",  "jpeg", "gif",
                                                              "bmp", "webp", "ico"};
  const std::string ext = platform::ToLowerASCII(tools::files::GetFileExt(name));
  // The dot test rejects a bare "png", whose extension would otherwise match the list.
  // "x.png.html" fails because only its last extension counts.
  if (name.find('.') == std::string::npos || std::ranges::find(kImages, ext) == kImages.end()) {
    return platform::Fail(
        fmt::format("logo file {:?} is not a png, jpg, jpeg, gif, bmp, webp or ico image", name));
  }
  if (size > kMaxLogoBytes) {
    return platform::Fail(
        fmt::format("logo file {:?} is larger than {} bytes", name, kMaxLogoBytes));
  }
  return name;
}

platform::Result<model::Basic> Helper::GetBasic() { return dao_->GetBasic(); }

platform::Error Helper::UpdateBasic(std::string_view name, std::string_view logo,
                                    std::string_view watermark) {
  return dao_->SaveBasic(name, logo, watermark);
}

// Builds the watermark text for one logged-in user from the site's name and watermark setting. An
// empty setting returns an empty string before any content is built.
platform::Result<std::string> Helper::Watermark(const protocol::SiteLoginResponseUser& user) {
  auto basic = dao_->GetBasic();
  if (!basic) return platform::Fail(basic.error());
  // Returning empty here tells the caller there is no watermark; it is not an error.
  if (basic->Watermark.empty()) return std::string();
  const model::Watermark w{.SchoolName = basic->Name,
                           .Username = user.Name,
                           .CurrentTime = record::system::tools::GetDatetimeStr(now()),
                           .UserSN = user.Sn};
  return model::WatermarkContent(*basic, w);
}

// Checks the sent name and size first, so a rejected name never causes a read or a directory to be
// made.
platform::Result<std::string> Helper::Upload(const tools::api::FormFile& file) {
  auto name = LogoFileName(file.filename, file.size);
  if (!name) return name;
  auto content = platform::file::ReadFile(file.path().string(), kMaxLogoBytes);
  if (!content) return content;
  // The first ten characters of the current datetime string name a subdirectory of
  // project.uploadPath, grouping uploads by that prefix.
  const std::string date = record::system::tools::GetDatetimeStr(now()).substr(0, 10);
  const fs::path dir = fs::path(config().GetString("project.uploadPath")) / date;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return platform::Fail("mkdir " + dir.string() + ": " + ec.message());
  if (platform::Error err = platform::file::WriteAtomic((dir / *name).string(), *content, 0644)) {
    return platform::Fail(err);
  }
  // Returns a URL under project.backend rather than the file-system path it wrote, using the same
  // date and name.
  return config().GetString("project.backend") + "/upload/" + date + "/" + *name;
}

// With no loaded configuration file, uses /etc/quarn/config.yaml if it exists and otherwise the
// second path without checking it. The three replacements run in order, each on the text the
// previous one returned. The file is written only once, after all three succeed.
platform::Error Helper::UpdateConfigHost(std::string_view host) {
  std::string path = config().ConfigFile();
  if (path.empty()) {
    path = util::PathExists("/etc/quarn/config.yaml").first ? "/etc/quarn/config.yaml"
                                                            : "/etc/quarn/tolvane/config.yaml";
  }
  auto text = platform::file::ReadFile(path, kMaxConfigBytes);
  if (!text) {
    platform::log::Errorf("read config file error: {}", text.error());
    return text.error();
  }
  const std::pair<std::string_view, std::string> items[] = {
      {"project.frontend", fmt::format("https://{}/layout/device/recordList", host)},
      {"project.backend", fmt::format("https://{}/api2", host)},
      {"ftp_server.host", std::string(host)},
  };
  std::string yaml = std::move(*text);
  for (const auto& [key, value] : items) {
    auto next = tools::yaml::ReplaceYamlItem(yaml, key, value);
    // Returns before any write, so a failing key leaves the file exactly as it was.
    if (!next)
      return platform::Error(fmt::format("replace yaml item: {} error: {}", key, next.error()));
    yaml = std::move(*next);
  }
  if (platform::Error err = platform::file::WriteAtomic(path, yaml, 0644)) {
    platform::log::Errorf("write config file error: {}", err);
    return err;
  }
  return {};
}

}  // namespace internal::helper
