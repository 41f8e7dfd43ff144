// What the toolkit's own files share; the HTTP library is visible here only.
#pragma once

#include <httplib.h>

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tools/api/api.h"

namespace tools::api {

struct Context::Impl {
  Impl(const httplib::Request& request, httplib::Response& response,
       const httplib::ContentReader* body_reader, const std::string& name, size_t body_limit)
      : req(request), res(response), reader(body_reader), route_name(name), max_body(body_limit) {}

  // Reads the unread body as sent, a multipart one included.
  bool ReadRaw(const std::function<bool(const char*, size_t)>& receiver);
  // Reads and drops whatever of the body is still unread.
  void Drain();

  const httplib::Request& req;
  httplib::Response& res;
  // POST bodies are read through it, on demand; nullptr for requests whose
  // body the server already read (GET).
  const httplib::ContentReader* reader;
  const std::string& route_name;
  size_t max_body;
  bool body_taken = false;
  std::vector<std::pair<std::string, std::any>> values;
};

struct ContextAccess {
  static Context::Impl& Of(Context& ctx) { return ctx.impl_; }
};

// Plain-text answers of middlewares, downloads and the server itself.
void WriteText(httplib::Response& res, int status, std::string_view text);
void WriteError(httplib::Response& res, const Error& err);

// Streams the file under root at rel (the request path below the tree's
// prefix), or answers why not.
void ServeTreeFile(const httplib::Request& req, httplib::Response& res,
                   const std::filesystem::path& root, std::string_view rel, FileTypes types);
// Streams a download as an attachment under name.
void ServeDownload(const httplib::Request& req, httplib::Response& res,
                   const std::filesystem::path& path, std::string_view name);

// The Content-Disposition value of a download: an ASCII fallback name and
// the UTF-8 name percent-encoded (RFC 6266), so no name can break the header.
std::string ContentDisposition(std::string_view name);

// A single byte range of a file of size bytes, from a Range header value.
struct ByteRange {
  enum class Kind { kWhole, kPart, kUnsatisfiable } kind = Kind::kWhole;
  uint64_t first = 0;
  uint64_t length = 0;
};
ByteRange ParseRange(std::string_view header, uint64_t size);

}  // namespace tools::api
