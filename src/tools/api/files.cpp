#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/text.h"
#include "tools/api/internal.h"

namespace tools::api {

namespace {

std::string contentType(std::string_view file_name, FileTypes types) {
  struct Type {
    std::string_view ext, type;
    bool media;
  };
  static constexpr Type kTypes[] = {
      {"png", "image/png", false},    {"jpg", "image/jpeg", false}, {"jpeg", "image/jpeg", false},
      {"gif", "image/gif", false},    {"bmp", "image/bmp", false},  {"webp", "image/webp", false},
      {"ico", "image/x-icon", false}, {"mp4", "video/mp4", true},   {"webm", "video/webm", true},
      {"mp3", "audio/mpeg", true},    {"m4a", "audio/mp4", true},   {"aac", "audio/aac", true},
      {"wav", "audio/wav", true},
  };
  auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = platform::ToLowerASCII(file_name.substr(dot + 1));
    for (const auto& t : kTypes) {
      if (t.ext == ext && (!t.media || types == FileTypes::kMedia)) return std::string(t.type);
    }
  }
  return "application/octet-stream";
}

std::optional<uint64_t> parseNumber(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Opens rel below the directory root_fd without ever leaving it: ".." and
// symbolic links are followed only while they stay beneath it.
platform::file::Fd openBeneath(int root_fd, const std::filesystem::path& root,
                               const std::string& rel) {
  open_how how{};
  // O_NONBLOCK: opening a FIFO someone left in the tree must not hang.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  platform::file::Fd fd(
      static_cast<int>(::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how)));
  if (fd || errno != ENOSYS) return fd;

  // Kernels before 5.6: resolve every link first, then check the result.
  std::error_code ec;
  auto real_root = std::filesystem::canonical(root, ec);
  if (ec) return errno = ENOENT, platform::file::Fd();
  auto real = std::filesystem::canonical(real_root / rel, ec);
  if (ec) return errno = ENOENT, platform::file::Fd();
  auto [r, p] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  if (r != real_root.end()) return errno = EXDEV, platform::file::Fd();
  return platform::file::Fd(
      ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
}

// Answers the open file, honouring a single byte range.
void sendFile(const Request& req, Response& res, platform::file::Fd fd, uint64_t size,
              const std::string& content_type) {
  ByteRange range = ParseRange(req.Header("Range"), size);
  res.Set("Accept-Ranges", "bytes");
  res.Set("X-Content-Type-Options", "nosniff");
  switch (range.kind) {
    case ByteRange::Kind::kUnsatisfiable:
      res.status = 416;
      res.Set("Content-Range", fmt::format("bytes */{}", size));
      return;
    case ByteRange::Kind::kPart:
      res.status = 206;
      res.Set("Content-Range",
              fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size));
      break;
    case ByteRange::Kind::kWhole:
      res.status = 200;
      range.first = 0;
      range.length = size;
      break;
  }
  res.Set("Content-Type", content_type);
  res.SetFile(std::move(fd), range.first, range.length);
}

// The size of an open regular file; nothing for anything else.
std::optional<uint64_t> regularSize(const platform::file::Fd& fd) {
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

ByteRange ParseRange(std::string_view header, uint64_t size) {
  header = platform::TrimBlanks(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() ||
      platform::ToLowerASCII(header.substr(0, kUnit.size())) != kUnit)
    return {};
  std::string_view spec = platform::TrimBlanks(header.substr(kUnit.size()));
  // Several ranges: the whole file is a valid answer, and a simpler one.
  if (spec.find(',') != std::string_view::npos) return {};
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view a = platform::TrimBlanks(spec.substr(0, dash)),
                   b = platform::TrimBlanks(spec.substr(dash + 1));
  const ByteRange unsatisfiable{ByteRange::Kind::kUnsatisfiable, 0, 0};
  if (a.empty()) {  // the last b bytes
    auto n = parseNumber(b);
    if (!n) return {};
    if (*n == 0 || size == 0) return unsatisfiable;
    uint64_t first = *n >= size ? 0 : size - *n;
    return {ByteRange::Kind::kPart, first, size - first};
  }
  auto first = parseNumber(a);
  if (!first) return {};
  std::optional<uint64_t> last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = parseNumber(b);
    if (!l || *l < *first) return {};
    last = std::min(*l, *last);
  }
  if (*first >= size) return unsatisfiable;
  return {ByteRange::Kind::kPart, *first, *last - *first + 1};
}

namespace {

// The tree's root, opened again at most once a second on each thread: a
// root replaced on disk is seen within that second, and a request costs no
// open and close of its own for it.
int rootOf(const std::filesystem::path& root) {
  struct Opened {
    platform::file::Fd fd;
    std::chrono::steady_clock::time_point at;
  };
  thread_local std::map<std::string, Opened, std::less<>> opened;
  auto now = std::chrono::steady_clock::now();
  Opened& o = opened[root.native()];
  if (!o.fd || now - o.at >= std::chrono::seconds(1)) {
    o.fd = platform::file::Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    o.at = now;
  }
  return o.fd.get();
}

}  // namespace

void ServeTreeFile(const Request& req, Response& res, const std::filesystem::path& root,
                   std::string_view rel, FileTypes types) {
  const Error not_found = NewError(kNotFound);
  // The trees' files are named in UTF-8; other bytes name none of them.
  if (root.empty() || rel.find('\0') != std::string_view::npos || !platform::ValidUtf8(rel)) {
    return WriteError(res, not_found);
  }
  std::string clean;
  std::string_view last;
  while (!rel.empty()) {
    auto slash = rel.find('/');
    std::string_view seg = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    // The path was percent-decoded already, so "%2e%2e" arrives here too.
    if (seg == "..") return WriteError(res, NewError(kForbidden));
    // Names starting with "." stay private to the server (the firmware images among them).
    if (seg.front() == '.') return WriteError(res, not_found);
    if (!clean.empty()) clean += '/';
    clean += seg;
    last = seg;
  }
  // The tree's root itself: directories are never listed.
  if (clean.empty()) return WriteError(res, not_found);

  int root_fd = rootOf(root);
  if (root_fd < 0) return WriteError(res, not_found);
  platform::file::Fd fd = openBeneath(root_fd, root, clean);
  int open_errno = errno;
  if (!fd) {
    bool escape =
        open_errno == EXDEV || open_errno == ELOOP || open_errno == EACCES || open_errno == EPERM;
    return WriteError(res, NewError(escape ? kForbidden : kNotFound));
  }
  auto size = regularSize(fd);
  if (!size) return WriteError(res, not_found);
  sendFile(req, res, std::move(fd), *size, contentType(last, types));
}

void ServeDownload(const Request& req, Response& res, const std::filesystem::path& path,
                   std::string_view name) {
  platform::file::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  auto size = regularSize(fd);
  if (!size) return WriteError(res, NewError(kNotFound));
  res.Set("Content-Disposition", ContentDisposition(name));
  sendFile(req, res, std::move(fd), *size, "application/octet-stream");
}

std::string ContentDisposition(std::string_view name) {
  std::string fallback, encoded;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) {
      size_t n = platform::Utf8Length(name.substr(i));
      fallback += '_';
      i += n == 0 ? 1 : n;
      continue;
    }
    bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '/';
    fallback += plain ? static_cast<char>(c) : '_';
    ++i;
  }
  for (unsigned char c : name) {
    // RFC 5987 attr-char.
    if (std::isalnum(c) ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  if (fallback.empty()) fallback = "download";
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", fallback, encoded);
}

}  // namespace tools::api
