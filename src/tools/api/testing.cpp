/*
 * Drives a web server under test over plain TCP sockets on the loopback interface: connectTo opens
 * the socket, SendAll writes the request bytes unchanged, readHead parses the status line and
 * headers, and readUntil fills in the body. Raw and Call open one connection per request and close
 * it after the reply. Connection keeps one socket and carries bytes read past a reply in pending_,
 * so its replies are read in the order the requests were sent. GetDiscarding counts body bytes
 * without keeping them, and Dial with WaitClosed let tests hold bare sockets and watch the server
 * close them.
 */
#include "tools/api/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <cstdlib>

#include "platform/text.h"

namespace tools::api::testing {

namespace {

int connectTo(int port, const std::string& from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The 30-second receive timeout makes recv in the readers below fail instead of blocking forever
  // when the server goes quiet.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // For the default address no bind is done, leaving the kernel to choose the source address and
  // port.
  if (from != "127.0.0.1") {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a socket the server already closed into an error return
    // instead of a SIGPIPE that would end the test process; a short send just advances the view
    // and loops.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // Zero or a negative count fails the whole call; the caller learns nothing about how much went
    // out.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// Appends to buf until it holds n bytes; false when the peer stops first.
bool readUntil(int fd, std::string& buf, size_t n) {
  char chunk[65536];
  // Whole chunks are appended, so buf can end up longer than n; Raw trims the extra and
  // Connection::Send keeps it in pending_.
  while (buf.size() < n) {
    ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
    if (r <= 0) return false;
    buf.append(chunk, static_cast<size_t>(r));
  }
  return true;
}

// Reads the status line and headers into reply; the bytes after them stay in buf.
bool readHead(int fd, std::string& buf, HttpReply& reply) {
  char chunk[16384];
  size_t end;
  // Bytes already in buf count toward the search, which is how Connection parses a reply that
  // arrived together with the previous one.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string_view head(buf.data(), end);
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  auto sp = status_line.find(' ');
  if (sp == std::string_view::npos) return false;
  // Takes the three characters after the first space, so "HTTP/1.1 404 Not Found" gives 404;
  // anything atoi cannot read gives 0, the same as no reply.
  reply.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
  // A head with only a status line leaves no header lines to walk.
  head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!head.empty()) {
    auto e = head.find("\r\n");
    std::string_view line = head.substr(0, e);
    head = e == std::string_view::npos ? std::string_view() : head.substr(e + 2);
    auto colon = line.find(':');
    // Lines without a colon are skipped rather than failing the reply.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Drops the head and its blank line, leaving any body bytes already read at the front of buf.
  buf.erase(0, end + 4);
  return true;
}

bool hasNoBody(std::string_view request, int status) {
  // HEAD is recognised only by the request's first five bytes, so lower case or a leading space
  // falls through to the length rules.
  return request.starts_with("HEAD ") || status == 204 || status == 304;
}

}  // namespace

// An empty value and a missing header both give "" here; HasHeader tells them apart.
std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (platform::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool HttpReply::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (platform::EqualFoldASCII(k, name)) return true;
  }
  return false;
}

HttpReply Raw(int port, std::string_view raw) {
  HttpReply reply;
  int fd = connectTo(port);
  // A refused connection yields the default reply, status 0.
  if (fd < 0) return reply;
  std::string buf;
  if (!SendAll(fd, raw) || !readHead(fd, buf, reply)) {
    ::close(fd);
    // A failed send or head gives status 0 even if part of a reply arrived.
    return HttpReply{};
  }
  std::string length = reply.Header("Content-Length");
  if (hasNoBody(raw, reply.status)) {
    buf.clear();
  } else if (!length.empty()) {
    // A value strtoull cannot read becomes 0, giving an empty body. If the server closes early,
    // readUntil's result is not checked and the body is what arrived; resize only trims bytes past
    // want.
    size_t want = std::strtoull(length.c_str(), nullptr, 10);
    readUntil(fd, buf, want);
    buf.resize(std::min(buf.size(), want));
  } else {
    // Without a length the body runs until the server closes or the receive timeout ends the read.
    readUntil(fd, buf, SIZE_MAX);
  }
  reply.body = std::move(buf);
  ::close(fd);
  return reply;
}

HttpReply Call(int port, std::string_view method, std::string_view target,
               const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view body) {
  std::string raw = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  // A POST with an empty body still says Content-Length: 0; other methods without a body send no
  // length header.
  if (!body.empty() || method == "POST") {
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n";
  raw += body;
  return Raw(port, raw);
}

// A failed connect leaves fd_ at -1, which ok() reports and Send answers with status 0.
Connection::Connection(int port, const std::string& from) : fd_(connectTo(port, from)) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

HttpReply Connection::Send(std::string_view raw) {
  HttpReply reply;
  // pending_ may already hold the start of this reply from the previous Send.
  if (fd_ < 0 || !SendAll(fd_, raw) || !readHead(fd_, pending_, reply)) return HttpReply{};
  size_t want = 0;
  if (!hasNoBody(raw, reply.status)) {
    // A missing or unreadable Content-Length reads as 0, so the reply is taken to have no body.
    want = std::strtoull(reply.Header("Content-Length").c_str(), nullptr, 10);
  }
  if (!readUntil(fd_, pending_, want)) return HttpReply{};
  // Bytes past want, such as the start of a pipelined reply, stay in pending_ for the next Send.
  reply.body = pending_.substr(0, want);
  pending_.erase(0, want);
  return reply;
}

std::pair<int, uint64_t> GetDiscarding(int port, std::string_view target,
                                       const std::function<void(uint64_t)>& progress) {
  int fd = connectTo(port);
  if (fd < 0) return {0, 0};
  std::string raw =
      "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  HttpReply reply;
  std::string buf;
  if (!SendAll(fd, raw) || !readHead(fd, buf, reply)) {
    ::close(fd);
    return {0, 0};
  }
  // Body bytes that arrived with the head count toward total. next_report starting at 0 makes the
  // first received chunk report at once; after that a report comes each time 64 MiB more have been
  // read.
  uint64_t total = buf.size(), next_report = 0;
  std::vector<char> chunk(1 << 20);
  ssize_t n;
  // The 1 MiB buffer is reused for every read; the loop stops at close, error or the receive
  // timeout alike, and progress is never called if nothing follows the head.
  while ((n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0) {
    total += static_cast<uint64_t>(n);
    if (total >= next_report) {
      progress(total);
      next_report = total + (64u << 20);
    }
  }
  ::close(fd);
  return {reply.status, total};
}

int Dial(int port, const std::string& from) { return connectTo(port, from); }

// Each poll waits only for the time left before the fixed deadline, so retries do not stretch the
// total wait.
bool WaitClosed(int fd, std::chrono::milliseconds timeout, std::string* got) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r == 0) return false;
    // A failed poll, such as one interrupted by a signal, loops again with the remaining time.
    if (r < 0) continue;
    // MSG_DONTWAIT keeps recv from blocking if the readiness poll reported has already gone.
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    // An orderly close (0) and a hard error such as a reset both count as closed; EAGAIN and EINTR
    // go round again.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    if (n > 0 && got != nullptr) got->append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace tools::api::testing
