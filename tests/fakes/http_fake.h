// HttpFake: a scripted HTTP/1.1 server on a loopback address that records every request.
//
// Written for the tests rather than taken from a server library: it must read the body of a
// GET (the recorders take one), keep connections alive the way a real peer does and count
// them, and answer with any status, including 300 and redirects.
//
// Replies are scripted per path (the part of the target before "?"); a path without a script
// gets 404. A reply may be delayed; the delay ends early when the fake is destroyed.
//
// Given a certificate and its key, it speaks HTTPS instead (OpenSSL, TLS 1.2 and later), so a
// client's certificate checks can be tried against a CA the test makes (tests/fakes/tls.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tests::fakes {

// One part of a multipart/form-data body.
struct Part {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string raw_query;                          // as sent, after "?"
  std::multimap<std::string, std::string> query;  // decoded; sorted by key
  std::string content_type;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The body's whole length; for a body over the fake's keep limit, body holds only its
  // first bytes and body_tail its last ones, and parts stays empty.
  uint64_t body_size = 0;
  std::string body_tail;
  std::vector<Part> parts;  // for multipart/form-data bodies
  int connection = 0;       // which connection carried it, counting from 1
};

// The decoded pairs of a query string or an urlencoded form body, sorted by key.
std::multimap<std::string, std::string> ParseQuery(std::string_view query);

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers;
  // Close the connection instead of answering (a peer that went away mid-request).
  bool hang_up = false;
  // The body is sent this many times over: a large reply that the fake never holds whole.
  uint64_t repeat = 1;
};

// PEM files of the server's certificate (chain) and private key.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

class HttpFake {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens on host:port; port 0 takes a free one. Port 80 needs root; every 127.0.0.0/8
  // address is on the loopback interface, so a test can take 127.0.N.M:80 of its own.
  // With tls, every connection is HTTPS.
  explicit HttpFake(std::string host = "127.0.0.1", uint16_t port = 0,
                    std::optional<TlsFiles> tls = std::nullopt);
  ~HttpFake();
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  // What a client writes after "http://": "host:port", or the host alone on port 80.
  std::string Address() const;
  // "http://" or "https://", then Address().
  std::string BaseURL() const;

  // Every request for path gets reply (replacing an earlier script for path).
  void On(std::string path, Reply reply);
  // The replies in turn; the last one repeats.
  void OnSequence(std::string path, std::vector<Reply> replies);
  void On(std::string path, Handler handler);

  // Bodies with a Content-Length above keep bytes are dropped as they arrive, keeping their
  // first and last keep bytes: a fake that takes firmware images holds none of them.
  void KeepBodiesUpTo(size_t keep);
  // Requests() keeps at most keep bytes of each body and part (the handlers still see them
  // whole): a fake that takes large uploads does not hold them all. 0 keeps them whole.
  void RecordBodiesUpTo(size_t keep);

  // While silent, requests are read but never answered, as by a host without power: each
  // waits until Silent(false) or the fake's end, and is recorded once it is answered.
  void Silent(bool silent);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view path) const;
  void ClearRequests();
  // Connections accepted so far.
  int Connections() const;

 private:
  struct Tls;
  void acceptLoop();
  void serve(int fd, int id);
  Reply answer(const RecordedRequest& req);
  bool waitDelay(std::chrono::milliseconds delay);
  // Until the fake speaks; false when it ends first.
  bool waitSpeaking();

  std::string host_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};

  mutable std::mutex mu_;  // guards stopping_, silent_, handlers_ and requests_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool silent_ = false;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> conn_threads_;
  int connections_ = 0;
  size_t keep_bodies_up_to_ = 0;    // 0: keep them whole
  size_t record_bodies_up_to_ = 0;  // 0: record them whole
  std::shared_ptr<Tls> tls_;        // null: plain HTTP
  std::thread accept_thread_;
};

}  // namespace tests::fakes
