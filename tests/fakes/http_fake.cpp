/*
 * Serves scripted HTTP/1.1 replies on a local IPv4 socket, optionally over TLS, and records every
 * request. The constructor binds the socket and runs acceptLoop on its own thread. Each accepted
 * connection gets a thread running serve, which parses the request head, reads a Content-Length or
 * chunked body, splits multipart forms into parts and asks answer for the handler of the exact
 * path. Handlers, recorded requests, body limits and the silent flag live under mu_, so tests can
 * change them while connections are served. The destructor sets stopping_, shuts the open sockets,
 * wakes poll through a pipe and joins every thread.
 */
#include "tests/fakes/http_fake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>

namespace tests::fakes {

namespace {

// A head that grows past 64 KiB without its blank line ends the connection.
constexpr size_t kMaxHead = 64 << 10;
// Upper bound for bodies held whole, chunked or by Content-Length; bodies read in the keep mode
// are not held, so this does not apply to them.
constexpr size_t kMaxBody = size_t{256} << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A trailing '\r' is dropped as well, so a value cut from a line that still ends in CR comes out
  // bare.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// '+' becomes a space. "%41" decodes to one byte, but a '%' without two hex digits after it, such
// as "%zz" or a "%4" at the end, is kept literally.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec == std::errc() && p == s.data() + i + 3) {
        out += static_cast<char>(v);
        i += 2;
      } else {
        out += s[i];
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of a parameter such as name="x" in a header value.
std::string Param(std::string_view header, std::string_view name) {
  // Matching is done on a lowered copy. Lower keeps the length, so the offset found there also
  // points into the original header, whose value keeps its case.
  std::string lower = Lower(header);
  std::string key = std::string(name) + "=";
  size_t pos = 0;
  while ((pos = lower.find(key, pos)) != std::string::npos) {
    // A match must start the header or follow ';' or ' '. In `form-data; filename="a"; name="b"`
    // the hit inside "filename" is skipped and `name="b"` is taken.
    if (pos == 0 || lower[pos - 1] == ';' || lower[pos - 1] == ' ') break;
    pos += key.size();
  }
  if (pos == std::string::npos) return "";
  std::string_view v = header.substr(pos + key.size());
  if (!v.empty() && v.front() == '"') {
    size_t end = v.find('"', 1);
    // An unterminated quote takes everything after it.
    return std::string(v.substr(1, end == std::string_view::npos ? v.npos : end - 1));
  }
  // An unquoted value runs to the next ';' and is trimmed.
  return std::string(Trim(v.substr(0, v.find(';'))));
}

// The walk goes from delimiter to delimiter and stops at the closing "--boundary--" or at the
// first malformed piece; the parts gathered up to that point are returned.
std::vector<Part> ParseMultipart(std::string_view body, const std::string& boundary) {
  std::vector<Part> parts;
  std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") break;
    pos = body.find("\r\n", pos);
    if (pos == std::string_view::npos) break;
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    Part part;
    std::string_view head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name = Lower(line.substr(0, colon));
        std::string_view value = Trim(line.substr(colon + 1));
        if (name == "content-disposition") {
          part.name = Param(value, "name");
          part.file_name = Param(value, "filename");
        } else if (name == "content-type") {
          part.content_type = std::string(value);
        }
      }
      if (eol == std::string_view::npos) break;
      head.remove_prefix(eol + 2);
    }
    size_t data_start = head_end + 4;
    // A skipping search: a part may be megabytes of arbitrary bytes.
    const std::string end_delim = "\r\n" + delim;
    auto found =
        std::search(body.begin() + static_cast<std::ptrdiff_t>(data_start), body.end(),
                    std::boyer_moore_horspool_searcher(end_delim.begin(), end_delim.end()));
    if (found == body.end()) break;
    size_t next = static_cast<size_t>(found - body.begin());
    part.data = std::string(body.substr(data_start, next - data_start));
    parts.push_back(std::move(part));
    // The next iteration starts on the "--boundary" just found, skipping over it by delim.size().
    pos = next + 2;
  }
  return parts;
}

// Codes not listed get "Status"; clients go by the number.
std::string_view Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// One accepted connection, plain or TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  // Over TLS any failure, a clean close included, comes back as -1. Plain recv returns 0 at the
  // end of the stream and is retried on EINTR.
  ssize_t Read(char* data, size_t len) {
    if (ssl != nullptr) {
      size_t got = 0;
      return SSL_read_ex(ssl, data, len, &got) == 1 ? static_cast<ssize_t>(got) : -1;
    }
    for (;;) {
      ssize_t n = ::recv(fd, data, len, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      if (ssl != nullptr) {
        size_t sent = 0;
        if (SSL_write_ex(ssl, data.data(), data.size(), &sent) != 1) return false;
        data.remove_prefix(sent);
        continue;
      }
      // MSG_NOSIGNAL keeps a peer's hang-up from raising SIGPIPE. Partial sends loop until
      // everything is out.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

// Reads more bytes into buf, straight into its end; false at the end of the stream or on an
// error.
bool ReadMore(Conn& conn, std::string& buf) {
  constexpr size_t kChunk = 256 << 10;
  ssize_t got = 0;
  const size_t old = buf.size();
  // g++ 12 may hand the operation more room than asked for: only old + kChunk is ours.
  buf.resize_and_overwrite(old + kChunk, [&](char* data, size_t) {
    got = conn.Read(data + old, kChunk);
    // The buffer grows by one chunk, the read fills it from old onward, and only the bytes
    // actually received are kept. On 0 or -1 buf shrinks back to its old size.
    return old + static_cast<size_t>(std::max<ssize_t>(got, 0));
  });
  return got > 0;
}

// A copy for Requests() with bodies and parts cut to keep bytes (0: whole).
RecordedRequest Trimmed(const RecordedRequest& req, size_t keep) {
  // keep 0 records the whole request.
  if (keep == 0) return req;
  RecordedRequest out;
  out.method = req.method;
  out.path = req.path;
  out.raw_query = req.raw_query;
  out.query = req.query;
  out.content_type = req.content_type;
  out.headers = req.headers;
  out.body = req.body.substr(0, keep);
  // Sizes and the tail are copied unchanged, so a trimmed record still tells how big the body was.
  out.body_size = req.body_size;
  out.body_tail = req.body_tail;
  for (const Part& p : req.parts) {
    out.parts.push_back({p.name, p.file_name, p.content_type, p.data.substr(0, keep)});
  }
  out.connection = req.connection;
  return out;
}

std::string SslError() {
  char text[256] = "unknown error";
  // Only the first queued OpenSSL error is reported.
  if (unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, text, sizeof text);
  return text;
}

}  // namespace

// "a=1&a=2&b" yields a→1, a→2 and b→"", so repeated keys are all kept. Empty pairs such as those
// from "&&" are skipped, and keys and values are percent-decoded.
std::multimap<std::string, std::string> ParseQuery(std::string_view q) {
  std::multimap<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    size_t eq = pair.find('=');
    if (!pair.empty()) {
      out.emplace(PercentDecode(pair.substr(0, eq)),
                  eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

struct HttpFake::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

HttpFake::HttpFake(std::string host, uint16_t port, std::optional<TlsFiles> tls)
    : host_(std::move(host)) {
  if (tls) {
    // SSL_write goes through write(2), which has no MSG_NOSIGNAL: a client that hangs up
    // must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    tls_ = std::make_shared<Tls>();
    // Anything older than TLS 1.2 is refused. A context, certificate or key that fails to load
    // throws with OpenSSL's reason.
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (tls_->ctx == nullptr || SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(tls_->ctx, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("tls: " + SslError());
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // host must be a dotted IPv4 literal, never a name.
  if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) {
    ::close(listen_fd_);
    throw std::runtime_error("not an IPv4 address: " + host_);
  }
  socklen_t len = sizeof(addr);
  // With port 0 the kernel picks a free port, which getsockname reads back into port_.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 512) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    std::string err = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error(fmt::format("listen on {}:{}: {}", host_, port, err));
  }
  port_ = ntohs(addr.sin_port);
  // Started last, after every member the loop reads has been set.
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

HttpFake::~HttpFake() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutting the sockets makes reads blocked in serve return, so those threads reach done. The
    // descriptors themselves are closed by serve.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes connections held in waitSpeaking or waitDelay, which then see stopping_.
  stop_cv_.notify_all();
  char b = 0;
  (void)!::write(wake_[1], &b, 1);
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are taken out under the lock and joined outside it, because each serve thread
    // locks mu_ on its way out.
    threads.swap(conn_threads_);
  }
  for (std::thread& t : threads) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string HttpFake::Address() const {
  // Port 80 is left out, so a fake on 127.0.N.M:80 matches a bare device IP.
  return port_ == 80 ? host_ : fmt::format("{}:{}", host_, port_);
}

std::string HttpFake::BaseURL() const {
  if (!tls_) return "http://" + Address();
  // Likewise 443 is left out for https.
  return port_ == 443 ? "https://" + host_ : fmt::format("https://{}:{}", host_, port_);
}

void HttpFake::On(std::string path, Reply reply) {
  On(std::move(path), Handler([reply](const RecordedRequest&) { return reply; }));
}

void HttpFake::OnSequence(std::string path, std::vector<Reply> replies) {
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  On(std::move(path), Handler([state, replies](const RecordedRequest&) {
       std::lock_guard lock(state->first);
       // Past the end the last reply repeats: with three replies, requests get 0, 1, 2, 2, 2.
       size_t i = std::min(state->second++, replies.size() - 1);
       return replies[i];
     }));
}

void HttpFake::KeepBodiesUpTo(size_t keep) {
  std::lock_guard lock(mu_);
  // Changes how serve reads later bodies; RecordBodiesUpTo instead trims what Requests returns. 0
  // means whole in both.
  keep_bodies_up_to_ = keep;
}

void HttpFake::RecordBodiesUpTo(size_t keep) {
  std::lock_guard lock(mu_);
  record_bodies_up_to_ = keep;
}

void HttpFake::On(std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  // A later On for the same path replaces the earlier handler.
  handlers_[std::move(path)] = std::move(handler);
}

std::vector<RecordedRequest> HttpFake::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> HttpFake::Requests(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void HttpFake::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

int HttpFake::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void HttpFake::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A readable wake pipe means the fake is being destroyed.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard lock(mu_);
    // Checked under the lock: the destructor has already shut the sockets it knew of, so a
    // connection accepted now would never be woken.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Ids count from 1 in accept order. Requests carry them, so tests can tell whether requests
    // shared one connection.
    int id = ++connections_;
    open_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd, id] { serve(fd, id); });
  }
}

void HttpFake::Silent(bool silent) {
  {
    std::lock_guard lock(mu_);
    silent_ = silent;
  }
  stop_cv_.notify_all();
}

bool HttpFake::waitSpeaking() {
  std::unique_lock lock(mu_);
  // Silent(true) holds every reply until Silent(false) or destruction. It returns false only when
  // stopping.
  stop_cv_.wait(lock, [this] { return stopping_ || !silent_; });
  return !stopping_;
}

bool HttpFake::waitDelay(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  // wait_for with a predicate returns true when stopping_ was set. The negation is true only when
  // the whole delay passed.
  return !stop_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

Reply HttpFake::answer(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Recorded before any handler runs, so requests that end in 404 are listed too.
    requests_.push_back(Trimmed(req, record_bodies_up_to_));
    auto it = handlers_.find(req.path);
    // The handler is copied out and run without mu_. Handlers on different connections may
    // therefore run at once and may call back into the fake.
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    Reply not_found;
    not_found.status = 404;
    not_found.body = "404 page not found";
    not_found.content_type = "text/plain; charset=utf-8";
    return not_found;
  }
  return handler(req);
}

void HttpFake::serve(int fd, int id) {
  std::string buf;
  Conn conn{fd, nullptr};
  if (tls_) {
    conn.ssl = SSL_new(tls_->ctx);
    // A failed handshake just closes the connection.
    if (conn.ssl == nullptr || SSL_set_fd(conn.ssl, fd) != 1 || SSL_accept(conn.ssl) != 1) {
      goto done;
    }
  }
  // One request per iteration; the connection is kept until the peer closes or a reply says to
  // close.
  for (;;) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !ReadMore(conn, buf)) goto done;
    }
    {
      std::string_view head(buf.data(), head_end);
      RecordedRequest req;
      req.connection = id;
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      size_t sp1 = line.find(' ');
      size_t sp2 = line.rfind(' ');
      // The request line needs two distinct spaces, as in "GET /x HTTP/1.1"; with only one, sp2
      // equals sp1.
      if (sp1 == std::string_view::npos || sp2 <= sp1) goto done;
      req.method = std::string(line.substr(0, sp1));
      std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      // HTTP/1.0 clients get Connection: close and the socket is closed after the reply.
      bool http10 = line.substr(sp2 + 1) == "HTTP/1.0";
      size_t qm = target.find('?');
      req.path = std::string(target.substr(0, qm));
      if (qm != std::string_view::npos) {
        req.raw_query = std::string(target.substr(qm + 1));
        req.query = ParseQuery(req.raw_query);
      }
      std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
      while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        size_t colon = h.find(':');
        if (colon != std::string_view::npos) {
          req.headers[Lower(h.substr(0, colon))] = std::string(Trim(h.substr(colon + 1)));
        }
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e + 2);
      }
      // What remains in buf is the start of the body or of the next request.
      buf.erase(0, head_end + 4);
      if (auto it = req.headers.find("content-type"); it != req.headers.end()) {
        req.content_type = it->second;
      }
      if (auto it = req.headers.find("expect");
          it != req.headers.end() && Lower(it->second) == "100-continue") {
        // Sent before the body is read, since a client that asked for it waits before sending its
        // body.
        if (!conn.SendAll("HTTP/1.1 100 Continue\r\n\r\n")) goto done;
      }
      if (auto it = req.headers.find("transfer-encoding");
          it != req.headers.end() && Lower(it->second) == "chunked") {
        for (;;) {
          size_t e;
          while ((e = buf.find("\r\n")) == std::string::npos) {
            if (!ReadMore(conn, buf)) goto done;
          }
          size_t n = 0;
          // A size line that does not parse leaves n at 0 and ends the body like the last chunk.
          std::from_chars(buf.data(), buf.data() + e, n, 16);
          buf.erase(0, e + 2);
          // n + 2 also covers the CRLF after each chunk's data, which is then erased with it.
          while (buf.size() < n + 2) {
            if (req.body.size() + buf.size() > kMaxBody || !ReadMore(conn, buf)) goto done;
          }
          req.body.append(buf, 0, n);
          buf.erase(0, n + 2);
          if (n == 0) break;
        }
      } else if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
        size_t n = 0;
        // An unparsable length leaves n at 0, meaning no body.
        std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
        size_t keep;
        {
          std::lock_guard lock(mu_);
          keep = keep_bodies_up_to_;
        }
        // Example with keep 4 and a 10-byte body arriving at once: take is 10, body gets "0123",
        // and since take ≥ keep the tail is the last 4 bytes, "6789". Across several reads the
        // tail is appended and cut back to the last keep bytes.
        if (keep > 0 && n > keep) {
          // Read and dropped as it arrives: first and last keep bytes only.
          req.body_size = n;
          size_t left = n;
          for (;;) {
            size_t take = std::min(left, buf.size());
            if (req.body.size() < keep) {
              req.body.append(buf, 0, std::min(take, keep - req.body.size()));
            }
            if (take >= keep) {
              req.body_tail.assign(buf, take - keep, keep);
            } else {
              req.body_tail.append(buf, 0, take);
              if (req.body_tail.size() > keep) req.body_tail.erase(0, req.body_tail.size() - keep);
            }
            buf.erase(0, take);
            left -= take;
            if (left == 0) break;
            if (!ReadMore(conn, buf)) goto done;
          }
        } else {
          // Without the keep mode a body over kMaxBody drops the connection unanswered.
          if (n > kMaxBody) goto done;
          // Room for the whole body at once: a large one is not copied as the buffer grows.
          buf.reserve(n + (256 << 10));
          while (buf.size() < n) {
            if (!ReadMore(conn, buf)) goto done;
          }
          if (buf.size() == n) {
            // The common case: nothing pipelined behind the body, which is taken as it is.
            req.body = std::move(buf);
            buf.clear();
          } else {
            req.body = buf.substr(0, n);
            buf.erase(0, n);
          }
        }
      }
      // The keep mode already set the declared size; otherwise the size is that of the body read.
      if (req.body_size == 0) req.body_size = req.body.size();
      // Parts are only split out of whole bodies, never from a body cut by the keep mode.
      if (req.body_tail.empty() && req.content_type.starts_with("multipart/form-data")) {
        req.parts = ParseMultipart(req.body, Param(req.content_type, "boundary"));
      }
      bool close_after = http10;
      if (auto it = req.headers.find("connection");
          it != req.headers.end() && Lower(it->second) == "close") {
        close_after = true;
      }

      if (!waitSpeaking()) goto done;
      Reply reply = answer(req);
      if (reply.delay.count() > 0 && !waitDelay(reply.delay)) goto done;
      if (reply.hang_up) goto done;
      // A repeat of 0 counts as 1. Content-Length covers all copies, so a large reply goes out
      // without ever being built whole.
      const uint64_t repeat = std::max<uint64_t>(reply.repeat, 1);
      std::string out =
          fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", reply.status,
                      Reason(reply.status), reply.content_type, reply.body.size() * repeat);
      for (const auto& [k, v] : reply.headers) out += fmt::format("{}: {}\r\n", k, v);
      if (close_after) out += "Connection: close\r\n";
      out += "\r\n";
      // HEAD gets the full Content-Length but no body bytes.
      if (req.method != "HEAD") out += reply.body;
      if (!conn.SendAll(out)) goto done;
      for (uint64_t i = 1; req.method != "HEAD" && i < repeat; ++i) {
        if (!conn.SendAll(reply.body)) goto done;
      }
      if (close_after) goto done;
    }
  }
done:
  if (conn.ssl != nullptr) {
    SSL_shutdown(conn.ssl);
    SSL_free(conn.ssl);
  }
  // The close and the removal happen under mu_, so the destructor's shutdown loop never acts on a
  // descriptor number that was already closed and reused.
  std::lock_guard lock(mu_);
  ::close(fd);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
}

}  // namespace tests::fakes
