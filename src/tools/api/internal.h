// What the toolkit's own files share. The HTTP engine (Beast) is not
// visible here: it lives in server.cpp alone and meets the rest of the
// toolkit through Request, Response, BodySource and Router.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file/file.h"
#include "tools/api/api.h"

namespace tools::api {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as it came off the wire; the body is read through a Body.
struct Request {
  std::string method;  // as sent ("GET"); HEAD is routed as GET
  std::string target;  // as sent
  std::string path;    // the target without its query, percent-decoded
  std::string query;   // after '?', still encoded
  Headers headers;
  std::string remote_ip;
  uint16_t remote_port = 0;

  // The first header of that name, any letter case; "" when absent.
  std::string_view Header(std::string_view name) const;
  bool Multipart() const;
};

// The answer being built. A body comes from text or from an open file,
// which the engine sends from the descriptor (sendfile) and closes.
struct Response {
  // Replaces every header of that name.
  void Set(std::string_view name, std::string_view value);
  void Erase(std::string_view name);
  // A text body with its content type; a file body is dropped.
  void SetText(int code, std::string text, std::string_view content_type);
  // The bytes [offset, offset + length) of fd as the body.
  void SetFile(platform::file::Fd fd, uint64_t offset, uint64_t length);
  // No body and no content headers; the other headers stay.
  void ResetBody();
  void CloseFile();

  int status = 404;
  Headers headers;
  std::string body;
  platform::file::Fd file;
  uint64_t file_offset = 0, file_length = 0;
};

// The part of a body still on the wire.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes into buf; 0 once the body has ended. Fails when the
  // connection breaks or the client sends too slowly.
  virtual platform::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A request body: what the engine read ahead, then the rest from source.
struct Body {
  bool present = false;            // the request has a body at all
  std::optional<uint64_t> length;  // Content-Length; none when chunked
  std::string ahead;               // read ahead by the engine
  size_t pos = 0;                  // how much of ahead the readers took
  bool complete = true;            // ahead holds all of the body
  BodySource* source = nullptr;    // the rest, when not complete
  bool taken = false;              // a reader has had the body

  // The next bytes of the body; 0 at its end.
  platform::Result<size_t> Read(char* buf, size_t n);
};

struct Context::Impl {
  Impl(const Request& request, Response& response, Body& request_body, const std::string& name,
       size_t body_limit)
      : req(request), res(response), body(request_body), route_name(name), max_body(body_limit) {}

  const Request& req;
  Response& res;
  Body& body;
  const std::string& route_name;
  size_t max_body;
  std::vector<std::pair<std::string, std::any>> values;
};

struct ContextAccess {
  static Context::Impl& Of(Context& ctx) { return ctx.impl_; }
};

// ---- Routing ------------------------------------------------------------------

struct Route {
  std::string name;
  std::vector<Step> chain;
  // Nothing in the chain can block (a static tree without guards): the
  // engine may run it on its I/O thread.
  bool never_blocks = false;
};

// The routes of an App, as the engine sees them: filled before Serve, only
// read afterwards.
struct Router {
  // The route of a method and decoded path; nullptr when there is none.
  const Route* Find(std::string_view method, std::string_view path) const;
  // The CORS defaults every answer starts with, and the request id.
  static void Defaults(const Request& req, Response& res);
  // OPTIONS: the defaults' own 204.
  static void AnswerOptions(Response& res);
  // Runs the chain, then the after-route steps when it continued. A step
  // that throws is logged and answered 500 without its text.
  void Run(const Route& route, Context::Impl& impl) const;

  std::vector<MiddlewareHandler> done;
  std::unordered_map<std::string, Route> gets, posts;
  struct Tree {
    std::string prefix;
    Route route;
  };
  std::vector<Tree> trees;  // longest prefix first
};

// ---- The engine ---------------------------------------------------------------

class Engine;
struct EngineDeleter {
  void operator()(Engine* e) const;
};
using EnginePtr = std::unique_ptr<Engine, EngineDeleter>;

EnginePtr NewEngine(const ServerOptions& options, const Router& router);
platform::Error EngineBind(Engine& e, const std::string& host, int port);
int EnginePort(const Engine& e);
void EngineServe(Engine& e);
void EngineStop(Engine& e);

// ---- Answers ------------------------------------------------------------------

// Plain-text answers of middlewares, downloads and the server itself.
void WriteText(Response& res, int status, std::string_view text);
void WriteError(Response& res, const Error& err);

// Answers the file under root at rel (the request path below the tree's
// prefix), or why not.
void ServeTreeFile(const Request& req, Response& res, const std::filesystem::path& root,
                   std::string_view rel, FileTypes types);
// Answers a download as an attachment under name.
void ServeDownload(const Request& req, Response& res, const std::filesystem::path& path,
                   std::string_view name);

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

// %XX decoded; with plus_space, '+' is a blank too (query strings). A
// malformed escape stays as it is.
std::string PercentDecode(std::string_view s, bool plus_space);

}  // namespace tools::api
