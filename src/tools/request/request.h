// A small fluent builder for all outbound HTTP of the server.
//
//   tools::request::Client cli = tools::request::NewClient({tools::request::WithTimeout(3s)});
//   Reply reply;
//   platform::Error err = cli.Post(url).Query({{"token", {token}}}).JSON(body).ToJSON(&reply);
//
// A Client owns its transport, a pool of libcurl handles that keeps connections alive between
// the requests of that client only. Clients are cheap to copy (copies share the transport) and
// safe for concurrent use; a Request belongs to the one caller that built it and is sent once.
//
// Redirects are never followed: a query may carry a token, which must not travel to another
// host. Errors and log lines never hold a URL, a query or a whole body, since those carry
// tokens and secrets; where a reply body is quoted, it is a short excerpt with its token and
// password members masked (SafeExcerpt).
//
// ToJSON decodes through tools/request/json.h, which the caller includes; this header keeps
// libcurl and the JSON library out of the code that only passes clients around.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"
#include "platform/file/file.h"

namespace tools::request {

// The cause of every "http execute request: ..." error: the exchange got no reply (no
// connection, a time-out, a connection closed before the reply's head).
const platform::Error& ErrExecute();
// Also the cause (itself caused by ErrExecute) when this process lacked the descriptors or
// memory to make the exchange at all: the peer was never asked, so its failure says nothing
// about the peer.
const platform::Error& ErrLocalResources();

// Query parameters and form values, key to values; encoded with keys sorted.
using Values = std::map<std::string, std::vector<std::string>>;
// Header names in canonical form ("Content-Type") to their values.
using Header = std::map<std::string, std::vector<std::string>>;

// "content-TYPE" -> "Content-Type"; a name with characters outside an HTTP token is kept as
// given.
std::string CanonicalHeaderKey(std::string_view key);
// application/x-www-form-urlencoded: "a=1&b=x+y", keys sorted, a key repeated per value.
std::string EncodeValues(const Values& values);

// A local file opened for a multipart part that is streamed from it while the request is
// sent, never read into memory as a whole (a firmware image). Its size is taken when it is
// opened: a file that is replaced later (renamed over) is still read whole from the open
// descriptor, but one truncated meanwhile fails the exchange.
class FileSource {
 public:
  // "open <path>: <reason>" when the file cannot be opened or is not a regular file.
  static platform::Result<std::shared_ptr<const FileSource>> Open(const std::string& path);
  // length bytes from offset of a file the caller has open (a block of an upload), read
  // through a descriptor of its own; shown names the file in errors.
  static platform::Result<std::shared_ptr<const FileSource>> Section(int fd, uint64_t offset,
                                                                     uint64_t length,
                                                                     const std::string& shown);

  int fd() const { return fd_.get(); }
  // Where the content starts in the file, and its length.
  uint64_t offset() const { return offset_; }
  uint64_t size() const { return size_; }

 private:
  FileSource(platform::file::Fd fd, uint64_t size, uint64_t offset = 0)
      : fd_(std::move(fd)), size_(size), offset_(offset) {}
  platform::file::Fd fd_;
  uint64_t size_;
  uint64_t offset_;
};

// One part of a multipart/form-data body; a file part has a file name. Its content is data,
// or the whole of file when one is set.
struct MultipartPart {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::string data;
  std::shared_ptr<const FileSource> file;
};

// What a transport sends. A non-empty multipart list is the body (the transport picks the
// boundary); otherwise body is sent when has_body is set.
struct HTTPRequest {
  std::string method;
  std::string url;
  Header header;
  bool has_body = false;
  std::string body;
  std::vector<MultipartPart> multipart;
  // The whole exchange, from sending through reading the body; zero means none.
  std::chrono::milliseconds timeout{0};
  std::stop_token stop;
};

// What a transport gives back once the reply's head has arrived.
struct HTTPResponse {
  int status = 0;
  Header header;
  std::string body;
  // Set when the body could not be read whole; body is then incomplete.
  platform::Error body_error;
};

// Sends one request. The error is for exchanges that got no reply head (connection, time-out).
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual platform::Result<HTTPResponse> RoundTrip(const HTTPRequest& request) = 0;
};

// Construction settings of a Client.
struct Options {
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
  // TCP keep-alive period of the connections of a transport that NewClient builds.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(30);
  // Idle connections kept per host by a transport that NewClient builds.
  int max_idle_conns_per_host = 2;
  // A ready transport; NewClient then builds none.
  std::shared_ptr<RoundTripper> transport;
  // The CA bundle a transport that NewClient builds checks server certificates against;
  // empty: the system's trust store. (A seam for tests with a CA of their own.)
  std::string ca_file;
};

using Option = std::function<void(Options&)>;
Option WithTimeout(std::chrono::milliseconds timeout);
Option KeepAlive(std::chrono::milliseconds period);
Option WithTransport(std::shared_ptr<RoundTripper> transport);
Option WithCAFile(std::string path);

// The libcurl transport that NewClient builds when it is given none: proxy from the
// environment (http_proxy, https_proxy, no_proxy), 30 s connect time-out, TCP keep-alive,
// idle connections closed after 90 s, at most 100 of them in all. HTTPS verifies the
// server's chain and host name, against ca_file when one is given, else the system's trust
// store.
std::shared_ptr<RoundTripper> NewTransport(std::chrono::milliseconds keep_alive,
                                           int max_idle_conns_per_host, std::string ca_file = "");

struct SharedTransportOptions {
  std::chrono::milliseconds keep_alive = std::chrono::seconds(30);
  // Transfer handles kept for reuse: about as many as exchanges run at once. Each costs two
  // descriptors; more exchanges at once get handles of their own, closed afterwards.
  size_t max_idle_handles = 64;
  // Idle connections kept in all (one per peer is the usual need). Never much more than the
  // descriptor limit leaves after a quarter of it, at least 256, for everything else; past
  // that a peer's connection is closed after its exchange (the one idle the longest among
  // those of its cache).
  size_t max_idle_conns = 100000;
};

// A libcurl transport for many clients that each talk to a peer of their own (the recorders):
// the clients share its handles and its one cache of kept-alive connections, so a client costs
// no descriptor of its own beyond its peer's idle connection. Otherwise as NewTransport.
std::shared_ptr<RoundTripper> NewSharedTransport(const SharedTransportOptions& options = {});

class Request;

class Client {
 public:
  explicit Client(const Options& options);

  Request Head(std::string uri) const;
  Request Get(std::string uri) const;
  Request Post(std::string uri) const;
  Request Put(std::string uri) const;
  Request Delete(std::string uri) const;

  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  friend class Request;
  std::shared_ptr<RoundTripper> transport_;
  std::chrono::milliseconds timeout_;
};

// Options are applied in the order given, so a later one wins.
Client NewClient(std::initializer_list<Option> options = {});

// Decodes a reply body into out. Defined in tools/request/json.h, which a caller of ToJSON
// includes.
template <class T>
platform::Error DecodeJSON(std::string_view body, T* out);

class Request {
 public:
  // Setters. A failing setter records its error ("request Encode: ..."); the request stays
  // chainable and its terminal operation returns that error without sending anything.

  Request& SetHeader(std::string_view key, std::string value);
  Request& SetBasicAuth(std::string_view user, std::string_view password);
  // The exchange is abandoned once stop is requested.
  Request& WithContext(std::stop_token stop);
  // Keep and decode the reply body whatever the HTTP status; judging it is the caller's task.
  Request& WithResponseWhenFail();
  Request& Query(Values values);
  Request& Form(const Values& values);
  // The value's JSON text and a newline, with the JSON content type.
  Request& JSON(const nlohmann::ordered_json& value);
  // No value: an empty body, still with the JSON content type.
  Request& JSON(std::nullptr_t);
  Request& Body(std::string body);
  // Multipart bodies: one file part ("application/octet-stream"), then for FileWithFields one
  // plain part per field holding its first value. A reader is read into memory whole; a
  // FileSource is streamed.
  Request& File(std::string field, std::string file_name, std::istream& reader);
  Request& FileWithBytes(std::string field, std::string file_name, std::string bytes);
  Request& FileWithFields(std::string field, std::string file_name, std::istream& reader,
                          const Values& fields);
  // The same with the file part streamed from file as the request is sent.
  Request& FileWithFields(std::string field, std::string file_name,
                          std::shared_ptr<const FileSource> file, const Values& fields);

  // Terminal operations; each sends the request.

  // Decodes the reply body into *target. The target must be a pointer to a value.
  template <class Target>
  platform::Error ToJSON(Target&& target) {
    using T = std::remove_cvref_t<Target>;
    if constexpr (!std::is_pointer_v<T>) {
      return platform::Error("needs a pointer to a value");
    } else if constexpr (std::is_pointer_v<std::remove_cv_t<std::remove_pointer_t<T>>>) {
      return platform::Error("a pointer to a pointer is not allowed");
    } else {
      if (target == nullptr) return platform::Error("needs a pointer to a value");
      return decodeWith([target](std::string_view body) { return DecodeJSON(body, target); });
    }
  }
  platform::Result<std::string> ToString();
  platform::Result<std::vector<uint8_t>> ToBytes();

  // The reply's status and headers once sent; nullptr before.
  const HTTPResponse* Response() const { return response_ ? &*response_ : nullptr; }

  const std::string& Method() const { return method_; }
  const Header& GetHeader() const { return header_; }

 private:
  friend class Client;
  Request(const Client& cli, std::string method, std::string uri);

  platform::Error execute();
  platform::Error decodeWith(const std::function<platform::Error(std::string_view)>& decode);
  void fail(std::string_view step, std::string_view cause);
  Request& multipart(MultipartPart file_part, const Values* fields);

  Client cli_;
  std::string method_;
  std::string uri_;
  Header header_;
  std::stop_token ctx_;
  std::optional<Values> query_;
  std::optional<std::string> body_;
  std::vector<MultipartPart> multipart_;
  std::string resp_body_;
  platform::Error err_;
  bool with_response_when_fail_ = false;
  std::optional<HTTPResponse> response_;
};

// At most max_bytes of body for a log line or an error text, with the values of members whose
// names hold "token", "passw", "pwd", "secret" or "sign" masked as "***", in JSON ("key":"v"),
// form and query (key=v) alike; "..." marks a cut.
std::string SafeExcerpt(std::string_view body, size_t max_bytes = 512);

}  // namespace tools::request
