// The two roots of the FTP upload tree: where the recorders' uploads lie on
// disk, and the URL path under which the web API serves them.
#pragma once

#include <string>
#include <string_view>

namespace internal::util {

class FTPPath {
 public:
  FTPPath() = default;
  FTPPath(std::string path, std::string request_path)
      : path_(std::move(path)), request_path_(std::move(request_path)) {}

  // "ftp.path": the directory the recorders upload into.
  const std::string& Path() const { return path_; }
  // "ftp.requestPath": the URL path that directory is served under.
  const std::string& RequestPath() const { return request_path_; }

  // file_path with the first occurrence of Path() replaced by RequestPath();
  // unchanged when it holds none. An empty Path() puts RequestPath() in
  // front of the whole text.
  std::string GetRequestPath(std::string_view file_path) const;
  // The reverse: the first RequestPath() in url_path becomes Path().
  std::string FromRequestPath(std::string_view url_path) const;

 private:
  std::string path_;
  std::string request_path_;
};

// The process's roots, read from "ftp.path" and "ftp.requestPath" on the
// first call; later changes of the configuration are not seen. Safe from
// any thread.
const FTPPath& FtpPathParser();

}  // namespace internal::util
