// The web toolkit: the thin layer over the HTTP server through which every
// route of the web API is written.
//
// A route is a chain of steps, each of which continues the request or stops
// it: the application's middlewares, the route's guards, then its handler.
// When the whole chain continues, the application's after-route steps run
// (the audit step). Three handler shapes become steps:
//
//   JSONHandler(Handler)                 always HTTP 200: {"data","message","status"}
//   CreateMiddleware(MiddlewareHandler)  continues, or answers the error's status as text
//   FileHandler(FileHandle)              streams a download, or answers the error as text
//
// A handler that throws (a panic-level log entry included) is answered with
// HTTP 500 and the text of code 1; the exception's own text is only logged.
//
// The HTTP engine (Beast over Asio) stays inside the toolkit's .cpp files;
// JSON reading and writing for handlers is in tools/api/json.h.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::file {
class TempFile;
}

namespace tools::api {

// ---- Errors -------------------------------------------------------------

using ErrorCode = uint32_t;

inline constexpr ErrorCode kInternalError = 1;
inline constexpr ErrorCode kParamsError = 2;
inline constexpr ErrorCode kParamsMissing = 3;
inline constexpr ErrorCode kParamsInvalid = 4;
inline constexpr ErrorCode kTokenNotFound = 5;
inline constexpr ErrorCode kUnauthorized = 6;
inline constexpr ErrorCode kForbidden = 7;
inline constexpr ErrorCode kNotFound = 8;

// The code's text ("服务器内部错误" for 1 ...), "" for a code outside the table.
std::string_view CodeText(ErrorCode code);
// The code's HTTP status; 500 for a code outside the table.
int CodeStatus(ErrorCode code);

// The web API's error: a code and an optional cause. Default-constructed, it
// means "no error".
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(ErrorCode code, platform::Error cause = {})
      : failed_(true), code_(code), cause_(std::move(cause)) {}

  explicit operator bool() const { return failed_; }
  ErrorCode Code() const { return code_; }
  const platform::Error& Cause() const { return cause_; }
  // The code's text, then ": " and the cause's text when there is a cause.
  std::string Message() const;
  int StatusCode() const { return CodeStatus(code_); }

 private:
  bool failed_ = false;
  ErrorCode code_ = 0;
  platform::Error cause_;
};

Error NewError(ErrorCode code, platform::Error cause = {});
// Code 1 with the failed operation's error as cause.
Error WithInternalError(platform::Error cause);
Error WithUnauthorizedError();
Error WithForbiddenError();
// Code 4. With texts the cause becomes "error: <cause>, [<texts joined by blanks>]".
Error WithParamsInvalidError(platform::Error cause, const std::vector<std::string>& texts = {});

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// ---- Request context ----------------------------------------------------

// Keys of the request values shared across the web API.
inline constexpr std::string_view kUserKey = "user";                       // the session user
inline constexpr std::string_view kLogContentKey = "context-log-content";  // audit lines

// Largest body read into memory by ReadBody (JSON requests).
inline constexpr size_t kMaxMemoryBody = 16u << 20;

// One file part of a multipart form, spooled to disk as it arrives: into a
// file with no name where the file system allows it, so that it never
// outlives its request, not even when the process is killed. It goes with
// the form unless Keep gives it a name.
class FormFile {
 public:
  // A new, empty spool file in dir (which must exist).
  static platform::Result<FormFile> Spool(const std::filesystem::path& dir, std::string field,
                                          std::string filename, std::string content_type = "");
  FormFile(FormFile&&) noexcept;
  FormFile& operator=(FormFile&&) noexcept;
  ~FormFile();

  std::string field;
  std::string filename;  // as the client sent it: never trust it as a path
  std::string content_type;
  uint64_t size = 0;

  // Opens the spooled copy for reading while the form lives; once kept, its new name.
  const std::filesystem::path& path() const { return path_; }
  platform::Error Append(std::string_view data);
  // Gives the spooled copy the name dest, on the spool's file system, and
  // mode: one step that replaces a file of that name, which its readers go
  // on reading whole. The form leaves it there.
  platform::Error Keep(const std::filesystem::path& dest, unsigned mode) const;

 private:
  FormFile();
  std::unique_ptr<platform::file::TempFile> spool_;
  mutable std::filesystem::path path_;
};

// A multipart form read by Context::ReadForm. Its spooled files go with it,
// but those that Keep gave a name.
class Form {
 public:
  Form() = default;
  Form(Form&&) noexcept;
  Form& operator=(Form&&) noexcept;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;
  ~Form();

  // The first value of a text field; "" when there is none.
  std::string Value(std::string_view field) const;
  // Every value of a text field, in the order sent.
  std::vector<std::string> Values(std::string_view field) const;
  // The first file part of the field, or nullptr.
  const FormFile* File(std::string_view field) const;

 private:
  friend class Context;
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<FormFile> files_;
};

// Removes the spool files that a killed server left in dir, where its file
// system cannot make unnamed ones; only for a dir no running server spools
// into. Returns how many went.
platform::Result<size_t> RemoveLeftoverSpools(const std::filesystem::path& dir);

// One request as the steps of its route see it. It lives for the request
// only; steps receive it by reference.
class Context {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const std::string& Method() const;
  // The path, percent-decoded, without the query.
  const std::string& Path() const;
  // The route's name, "" for a route without one; the audit action.
  const std::string& RouteName() const;
  // A request header, "" when absent; names match in any letter case.
  std::string Header(std::string_view name) const;
  // A query value, "" when absent.
  std::string Query(std::string_view key) const;
  // The connection's remote address with its port ("127.0.0.1:50312",
  // "[::1]:50312"); forwarding headers are not consulted.
  std::string RemoteAddr() const;

  // The body is read once, by one of the three readers below; what a
  // reader took is gone for the next one. What no step read is read and
  // dropped after the route.
  //
  // The unread body, whole; more than limit bytes fails. A multipart body
  // fails too: it is read with ReadForm.
  platform::Result<std::string> ReadBody(size_t limit = kMaxMemoryBody);
  // The unread body read to its end, as sent, keeping its first keep bytes.
  platform::Result<std::string> ReadRest(size_t keep);
  // A multipart form: text values kept in memory (at most 1 MiB together,
  // their names counted, in at most 20,000 parts), file parts (at most 64)
  // streamed into spool files in spool_dir, which must exist (put it on the
  // file system the files are kept on). RemoveLeftoverSpools clears it at
  // start. A form refused for its shape or size, or a body that does not
  // come whole, fails with code 4; a failure of the server's own (a spool
  // file it cannot write) with code 1.
  std::expected<Form, Error> ReadForm(const std::filesystem::path& spool_dir);

  void SetHeader(std::string_view name, std::string_view value);

  // Per-request values.
  void Set(std::string_view key, std::any value);
  // nullptr when the key holds nothing.
  const std::any* Get(std::string_view key) const;
  // nullptr when the key holds nothing or a value of another type.
  template <class T>
  const T* Value(std::string_view key) const {
    const std::any* v = Get(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // Appends audit description lines, in order, to the list under
  // "context-log-content".
  void AddLog(std::initializer_list<std::string_view> lines);
  void AddLog(const std::vector<std::string>& lines);
  // That list; empty when nothing was added.
  std::vector<std::string> GetLogs() const;

  struct Impl;
  explicit Context(Impl& impl) : impl_(impl) {}

 private:
  friend struct ContextAccess;
  Impl& impl_;
};

// ---- Handler shapes and steps ---------------------------------------------

// A JSON handler's result: the JSON text of the reply's "data", or none
// (then the reply has no "data" key). tools/api/json.h makes it from values.
using Reply = std::optional<std::string>;

using HandlerResult = std::expected<Reply, Error>;
using Handler = std::function<HandlerResult(Context&)>;
// No error means "continue".
using MiddlewareHandler = std::function<Error(Context&)>;

struct Download {
  std::string name;  // the file name the client sees
  std::filesystem::path path;
};
using FileResult = std::expected<Download, Error>;
using FileHandle = std::function<FileResult(Context&)>;

enum class Next { kContinue, kStop };
using Step = std::function<Next(Context&)>;

// Always HTTP 200. Error: {"message": Message(), "status": code}, stop.
// Success: {"data"?, "message": "success", "status": 0}, continue.
Step JSONHandler(Handler handler);
// Error: its HTTP status with Message() as plain text. Success: the file as
// an attachment under the download name (Range requests answered). Stops.
Step FileHandler(FileHandle handler);
// No error: continue. Error: its HTTP status with Message() as plain text, stop.
Step CreateMiddleware(MiddlewareHandler handler);

// Sets "Access-Control-Allow-Origin" "*", "Access-Control-Allow-Methods"
// "POST, OPTIONS" and "Access-Control-Allow-Headers" "Token"; continues.
MiddlewareHandler WithCORS();

// ---- Application and route groups -----------------------------------------

enum class Method { kGet, kPost };

struct ServerOptions {
  // I/O threads, which only move bytes; 0: one per core.
  size_t io_threads = 0;
  // Workers: every route whose steps may block (SQL, Redis, recorder calls)
  // runs on this many threads, never on an I/O thread.
  size_t threads = 64;
  int backlog = 4096;
  // Largest request body accepted (firmware images included).
  size_t max_body = size_t{2} << 30;
  // Past these the next connection is closed at once. The cap per address
  // does not hold for loopback peers nor for the proxies named here (IP
  // addresses; Bind logs any other entry as an error and leaves it out): a
  // proxy carries every user.
  size_t max_connections = 10000;
  size_t max_connections_per_address = 64;
  std::vector<std::string> proxies = {};
  // A request's head must arrive within this of its first byte.
  std::chrono::milliseconds header_timeout{10000};
  // Its body at this rate at the least, bytes per second, but it may take
  // min_body_time in any case.
  size_t min_body_rate = 4096;
  std::chrono::milliseconds min_body_time{30000};
  // A connection idle between requests is closed after this.
  std::chrono::milliseconds keep_alive_timeout{5000};
  // An answer that makes no progress for this long ends the connection.
  std::chrono::milliseconds write_timeout{30000};
  // On Stop, requests that run may finish within this.
  std::chrono::milliseconds shutdown_grace{5000};
};

// How a static tree names its files' content types. Anything not listed is
// application/octet-stream; every answer carries "X-Content-Type-Options: nosniff".
enum class FileTypes {
  kImages,  // png, jpeg, gif, bmp, webp, ico
  kMedia,   // the images, plus mp4, webm, mp3, m4a, aac and wav
};

// The HTTP application: routes, static trees and the server that serves
// them. Every request first gets the permissive CORS defaults (origin echoed
// or "*", credentials, referrer policy, exposed headers, a request id); an
// OPTIONS request is answered there with 204. Routes are registered before
// Serve and only read afterwards.
class App {
 public:
  explicit App(ServerOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Middlewares for the groups made after this call.
  App& Use(std::initializer_list<MiddlewareHandler> middlewares);
  // An after-route step for every route, registered before this call or
  // after; it runs once the whole chain continued. Its error is logged: the
  // reply made by then stands.
  App& Done(MiddlewareHandler step);
  // One route: the steps of chain run in order (the middlewares of Use are
  // not added: groups add them). A second route on the same method and path
  // replaces the first.
  App& Handle(Method method, std::string path, std::string name, std::vector<Step> chain);
  // GET below prefix: the steps of guards, then the file under root at the
  // rest of the path, sent from the file, with Range answered. Never a
  // directory listing, never a name beginning with "."; nothing outside
  // root, whether through "..", encoded dots or symbolic links. An empty
  // root serves nothing.
  App& Static(std::string prefix, std::filesystem::path root, FileTypes types,
              std::vector<Step> guards);

  // Binds and listens; port 0 picks a free one.
  platform::Error Bind(const std::string& host, int port);
  // The bound port; 0 before Bind.
  int Port() const;
  // Serves until Stop; returns at once when not bound.
  void Serve();
  // Ends Serve and returns once it has: new connections are refused, idle
  // ones closed, running requests get shutdown_grace to finish.
  void Stop();

  // The steps every group starts with (the middlewares given to Use so far).
  const std::vector<Step>& Middlewares() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A route group: a path prefix with its middlewares. It starts from its
// parent's middlewares as they are when it is made; Use adds to it, for the
// routes registered after the call.
class Group {
 public:
  Group(App& app, std::string prefix, std::initializer_list<MiddlewareHandler> middlewares = {});
  Group(const Group& parent, std::string_view prefix,
        std::initializer_list<MiddlewareHandler> middlewares = {});

  Group& Use(std::initializer_list<MiddlewareHandler> middlewares);
  Group& Use(const std::vector<MiddlewareHandler>& middlewares);
  // POST prefix+path through JSONHandler; the name is the route's name.
  Group& Post(std::string_view path, Handler handler, std::string_view name = {});
  // Post, but only when env (the setting "project.env", which the caller
  // hands in) is exactly "dev"; otherwise the path gets no route.
  Group& DebugPost(std::string_view env, std::string_view path, Handler handler,
                   std::string_view name = {});
  // GET prefix+path through FileHandler.
  Group& Get(std::string_view path, FileHandle handler, std::string_view name = {});
  // A static tree at prefix+path behind the group's middlewares.
  Group& Static(std::string_view path, std::filesystem::path root, FileTypes types);

  const std::string& Prefix() const { return prefix_; }

 private:
  App* app_;
  std::string prefix_;
  std::vector<Step> chain_;
};

}  // namespace tools::api
