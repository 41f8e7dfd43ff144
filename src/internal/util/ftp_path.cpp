/*
 * Translates between on-disk upload paths and URL paths by swapping the first occurrence of one
 * root for the other, and hands out one process-wide FTPPath built from the configuration the
 * first time it is asked for.
 */
#include "internal/util/ftp_path.h"

#include "platform/config/config.h"

namespace internal::util {

namespace {

// An empty from matches at 0, so to is put in front: "a.mp4", "", "/ftp" gives "/ftpa.mp4".
std::string ReplaceFirst(std::string_view text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() - from.size() + to.size());
  out.append(text.substr(0, at)).append(to).append(text.substr(at + from.size()));
  return out;
}

}  // namespace

std::string FTPPath::GetRequestPath(std::string_view file_path) const {
  return ReplaceFirst(file_path, path_, request_path_);
}

std::string FTPPath::FromRequestPath(std::string_view url_path) const {
  return ReplaceFirst(url_path, request_path_, path_);
}

const FTPPath& FtpPathParser() {
  // Never destroyed: request threads may still translate paths during exit.
  static const auto* const roots = [] {
    const auto& config = platform::config::Global();
    return new FTPPath(config.GetString("ftp.path"), config.GetString("ftp.requestPath"));
  }();
  return *roots;
}

}  // namespace internal::util
