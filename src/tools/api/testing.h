// A plain HTTP/1.1 client for tests of the web server: every request goes
// out byte for byte as written, so tests can send what no client library
// would (raw "..", odd ranges), and the reply comes back unparsed by any
// library of the server's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tools::api::testing {

struct HttpReply {
  int status = 0;  // 0: no reply (connection refused or closed early)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, any letter case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Sends raw to 127.0.0.1:port and reads one reply; the request should ask
// for "Connection: close" when its reply has no length.
HttpReply Raw(int port, std::string_view raw);

// A request with "Connection: close" and, when a body is given, its length.
HttpReply Call(int port, std::string_view method, std::string_view target,
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               std::string_view body = {});

// One kept-alive connection: each Send writes a request and reads its reply
// (which must carry a Content-Length, or have no body).
class Connection {
 public:
  // From the loopback address from, as Dial.
  explicit Connection(int port, const std::string& from = "127.0.0.1");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  HttpReply Send(std::string_view raw);

 private:
  int fd_;
  std::string pending_;  // bytes read past the last reply
};

// GET that reads the body and drops it, calling progress with the bytes read
// so far now and then; returns the status and the body's length.
std::pair<int, uint64_t> GetDiscarding(int port, std::string_view target,
                                       const std::function<void(uint64_t)>& progress);

// A raw connection to 127.0.0.1:port from the loopback address from
// ("127.0.0.2" ...), so that tests can be several clients; -1 when refused.
// The caller closes it.
int Dial(int port, const std::string& from = "127.0.0.1");
bool SendAll(int fd, std::string_view data);
// Reads until the peer closes (true) or timeout passes (false); what came is
// appended to got.
bool WaitClosed(int fd, std::chrono::milliseconds timeout, std::string* got = nullptr);

}  // namespace tools::api::testing
