// The HTTP/1.1 engine: Beast's parser over Asio, a few I/O threads, the
// steps that may block on a worker pool.
//
// A connection is one Session on a strand of its own. It answers one
// request at a time, so pipelined requests are answered in the order sent:
// wait for the first byte (idle), read the head (deadline from that byte),
// read the body ahead (whole when it is small enough to hold), run the route
// (on a worker, unless it cannot block), read and drop what the route left
// of the body, write the answer (files by sendfile), then the next request.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "platform/log/log.h"
#include "platform/text.h"
#include "platform/workerpool/pool.h"
#include "tools/api/internal.h"

namespace tools::api {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = net::strand<net::io_context::executor_type>;

constexpr std::string_view kTag = "[WEB]";
constexpr size_t kHeaderLimit = 32 * 1024;
// Above the head's limit, so that a long head fails as too long.
constexpr size_t kBufferLimit = 96 * 1024;
// Read ahead of a multipart body, or of one too long to hold: enough for
// the audit step's payload, so that no worker waits for it.
constexpr size_t kAheadPart = 64 * 1024;
// Socket reads of a body go into a buffer this large; a head needs less.
constexpr size_t kBodyReads = 64 * 1024;
constexpr size_t kHeadReads = 4 * 1024;
// A file goes out in turns of this much, so one download cannot hold an I/O
// thread from the connections that share it.
constexpr uint64_t kFileTurn = 4u << 20;
// How long a closing connection reads and drops what the client still sends,
// so that the last answer reaches it.
constexpr auto kLinger = std::chrono::seconds(2);

thread_local bool tl_io_thread = false;

// A request body as the parser hands it over: into the buffer that a reader
// gives, or dropped.
struct WireBody {
  struct value_type {
    char* data = nullptr;
    size_t size = 0;
    bool discard = false;
    uint64_t received = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t taken = 0, offered = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
           ++it) {
        net::const_buffer b = *it;
        offered += b.size();
        if (body_.discard) {
          taken += b.size();
          continue;
        }
        size_t n = std::min(b.size(), body_.size);
        std::memcpy(body_.data, b.data(), n);
        body_.data += n;
        body_.size -= n;
        taken += n;
        if (n < b.size()) break;
      }
      body_.received += taken;
      ec = taken == 0 && offered > 0 ? beast::error_code(http::error::need_buffer)
                                     : beast::error_code();
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<WireBody>;

// A server expecting thousands of connections needs as many descriptors.
void raiseFdLimit(size_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= wanted) return;
  rl.rlim_cur = std::min<rlim_t>(wanted, rl.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

class Session;

// An IPv4 peer of a dual-stack socket, as the IPv4 address it is.
net::ip::address unmapped(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::vector<std::unique_ptr<net::io_context>> makeContexts(const ServerOptions& o) {
  size_t n =
      o.io_threads != 0 ? o.io_threads : std::max<size_t>(std::thread::hardware_concurrency(), 1);
  std::vector<std::unique_ptr<net::io_context>> iocs;
  for (size_t i = 0; i < n; ++i) iocs.push_back(std::make_unique<net::io_context>(1));
  return iocs;
}

}  // namespace

class Engine {
 public:
  Engine(const ServerOptions& o, const Router& r)
      : options(o),
        router(r),
        iocs(makeContexts(o)),
        acceptor(net::make_strand(*iocs.front())),
        accept_retry(acceptor.get_executor()),
        pool(std::max<size_t>(o.threads, 1), "web") {}

  ~Engine() {
    Stop();
    pool.Close(false);
  }

  platform::Error Bind(const std::string& host, int port);
  void Serve();
  void Stop();

  void accept();
  void admit(tcp::socket socket, const Strand& strand);
  // Whether the cap per address holds for a peer; under mu.
  bool capped(const net::ip::address& addr) const;
  void forget(Session* s, std::list<Session*>::iterator it, const net::ip::address& addr);
  // Posts fn to every live session's strand.
  template <class Fn>
  void eachSession(Fn fn);

  const ServerOptions options;
  const Router& router;
  std::atomic<bool> stopping{false};
  // The I/O threads have ended: nothing posted runs any more.
  std::atomic<bool> io_done{false};

  // Touched by sessions as they go, also while the I/O context is
  // destroyed: declared before it.
  std::mutex mu;  // guards live, per_address and sessions
  std::condition_variable cv;
  size_t live = 0;
  std::map<net::ip::address, size_t> per_address;
  // The configured proxies, not held to the cap per address (set by Bind).
  std::vector<net::ip::address> proxies;
  std::list<Session*> sessions;
  Clock::time_point last_accept_error{};

  // One context per I/O thread, each run by its thread alone: a connection
  // stays on one thread, and no thread waits on another's scheduler lock.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  size_t next_context = 0;  // accept loop only
  tcp::acceptor acceptor;
  net::steady_timer accept_retry;
  // Closed before the I/O context goes: its jobs post to it.
  platform::workerpool::Pool pool;

  std::mutex serve_mu;  // guards bound, serving and stop_requested
  std::condition_variable serve_cv;
  bool bound = false, serving = false, stop_requested = false;
  std::atomic<int> port{0};
};

namespace {

// One request and its answer.
struct Exchange {
  Request req;
  Response res;
  Body body;
  const Route* route = nullptr;
  bool head = false;        // HEAD: the answer's head alone
  bool http10 = false;      // answered as HTTP/1.0
  bool keep_alive = false;  // the client asks to keep the connection
  size_t ahead_want = 0;
  std::string head_text;
  size_t head_sent = 0;
};

class Session : public std::enable_shared_from_this<Session>, private BodySource {
 public:
  Session(Engine& e, tcp::socket socket, Strand strand, net::ip::address addr)
      : eng_(e),
        socket_(std::move(socket)),
        strand_(std::move(strand)),
        timer_(strand_),
        buffer_(kBufferLimit),
        addr_(std::move(addr)),
        ip_(addr_.to_string()) {
    beast::error_code ec;
    port_ = socket_.remote_endpoint(ec).port();
  }

  ~Session() { eng_.forget(this, reg_, addr_); }

  void Register(std::list<Session*>::iterator it) { reg_ = it; }
  const Strand& strand() const { return strand_; }

  void Start() {
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.native_non_blocking(true, ec);
    waitRequest(eng_.options.header_timeout);
  }

  // The server stops: a connection between requests closes now, one with a
  // request after its answer.
  void Stop() {
    closing_ = true;
    if (!busy_) close();
  }
  void ForceClose() { close(); }

 private:
  // ---- Deadlines ----

  void setDeadline(Clock::time_point d) {
    deadline_ = d;
    if (d == Clock::time_point::max()) return;
    if (armed_ && d >= timer_.expiry()) return;
    armed_ = true;
    timer_.expires_at(d);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->onTimer(ec); });
  }

  void onTimer(beast::error_code ec) {
    if (ec == net::error::operation_aborted || closed_) return;
    if (deadline_ == Clock::time_point::max()) {
      armed_ = false;
      return;
    }
    if (Clock::now() >= deadline_) {
      close();
      return;
    }
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](beast::error_code e) { self->onTimer(e); });
  }

  // A body must come at the least rate, and may take the shortest time in
  // any case, counted from the end of the head.
  Clock::time_point bodyDeadline() const {
    uint64_t received = parser_->get().body().received;
    auto earned = std::chrono::milliseconds(
        eng_.options.min_body_rate == 0 ? 0 : received * 1000 / eng_.options.min_body_rate);
    return body_start_ + std::max<Clock::duration>(eng_.options.min_body_time, earned);
  }

  Clock::time_point writeDeadline() const { return Clock::now() + eng_.options.write_timeout; }

  // ---- Reading a request ----

  void waitRequest(std::chrono::milliseconds idle) {
    if (closed_) return;
    setDeadline(Clock::now() + idle);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return self->close();
      self->readHeader(Clock::now());
    });
  }

  void readHeader(Clock::time_point first_byte) {
    if (closed_ || closing_) return close();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(eng_.options.max_body);
    buffer_.reserve(kHeadReads);
    setDeadline(first_byte + eng_.options.header_timeout);
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (closed_) return;
    if (ec) {
      if (ec == http::error::end_of_stream || ec == net::error::eof ||
          ec == net::error::operation_aborted || ec == net::error::connection_reset) {
        return close();
      }
      if (ec == http::error::header_limit) return answerAndClose(431, "request header too large");
      if (ec == http::error::body_limit) return answerAndClose(413, "request body too large");
      return answerAndClose(400, "bad request");
    }
    busy_ = true;
    body_start_ = Clock::now();
    auto& msg = parser_->get();
    // A body still to come is read in pieces as large as it needs, up to
    // kBodyReads; one that came with its head needs no larger buffer (a
    // large one per request would be given back to the system each time).
    if (!parser_->is_done()) {
      auto rest = parser_->content_length_remaining();
      if (!rest || *rest > buffer_.size()) {
        buffer_.reserve(
            static_cast<size_t>(std::min<uint64_t>(kBodyReads, rest.value_or(kBodyReads))));
      }
    }
    // With Content-Length and Transfer-Encoding together, or a coding other
    // than chunked, server and client may disagree on where the body ends.
    auto te = msg.find(http::field::transfer_encoding);
    if (te != msg.end() &&
        (msg.find(http::field::content_length) != msg.end() ||
         !platform::EqualFoldASCII(platform::TrimBlanks(te->value()), "chunked"))) {
      return answerAndClose(400, "bad request");
    }

    ex_ = std::make_unique<Exchange>();
    Request& req = ex_->req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? "/" : target.substr(slash);
    }
    if (!target.starts_with('/') && !(target == "*" && req.method == "OPTIONS")) {
      return answerAndClose(400, "bad request");
    }
    size_t q = target.find('?');
    req.path = PercentDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    req.headers.reserve(16);
    for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
    req.remote_ip = ip_;
    req.remote_port = port_;
    ex_->head = msg.method() == http::verb::head;
    ex_->http10 = msg.version() == 10;
    ex_->keep_alive = msg.keep_alive();
    Router::Defaults(req, ex_->res);

    Body& body = ex_->body;
    body.present = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    if (!parser_->chunked()) body.length = parser_->content_length().value_or(0);
    body.complete = !body.present;

    if (msg.method() == http::verb::options) {
      Router::AnswerOptions(ex_->res);
      return afterRoute();
    }
    ex_->route = eng_.router.Find(req.method, req.path);
    if (ex_->route == nullptr) {
      WriteError(ex_->res, NewError(kNotFound));
      return afterRoute();
    }
    if (!body.present) return dispatch();
    if (req.Multipart()) {
      ex_->ahead_want = kAheadPart;
    } else if (!body.length) {
      ex_->ahead_want = kMaxMemoryBody;
    } else {
      ex_->ahead_want = *body.length <= kMaxMemoryBody ? *body.length : kAheadPart;
    }
    if (!ex_->http10 && platform::EqualFoldASCII(req.Header("Expect"), "100-continue"))
      return sendContinue();
    readAhead();
  }

  void sendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    setDeadline(writeDeadline());
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec || self->closed_) return self->close();
                       self->readAhead();
                     });
  }

  void readAhead() {
    Body& body = ex_->body;
    if (parser_->is_done() || body.ahead.size() >= ex_->ahead_want) {
      body.complete = parser_->is_done();
      return dispatch();
    }
    size_t old = body.ahead.size();
    size_t room = std::min(ex_->ahead_want - old, std::max<size_t>(16 * 1024, old));
    body.ahead.resize(old + room);
    auto& wire = parser_->get().body();
    wire.data = body.ahead.data() + old;
    wire.size = room;
    wire.discard = false;
    setDeadline(bodyDeadline());
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this(), old, room](beast::error_code ec, size_t) {
                            if (self->closed_) return;
                            auto& w = self->parser_->get().body();
                            self->ex_->body.ahead.resize(old + room - w.size);
                            w.data = nullptr;
                            w.size = 0;
                            if (ec && ec != http::error::need_buffer) return self->close();
                            self->readAhead();
                          });
  }

  // ---- Running the route ----

  void dispatch() {
    const Route& route = *ex_->route;
    if (route.never_blocks) {
      Context::Impl impl(ex_->req, ex_->res, ex_->body, route.name, eng_.options.max_body);
      eng_.router.Run(route, impl);
      return afterRoute();
    }
    setDeadline(Clock::time_point::max());
    ex_->body.source = this;
    bool queued = eng_.pool.Post([self = shared_from_this()] { self->runRoute(); });
    if (!queued) {
      ex_->body.source = nullptr;
      WriteText(ex_->res, 503, "server stopping");
      closing_ = true;
      afterRoute();
    }
  }

  // On a worker.
  void runRoute() {
    try {
      const Route& route = *ex_->route;
      Context::Impl impl(ex_->req, ex_->res, ex_->body, route.name, eng_.options.max_body);
      eng_.router.Run(route, impl);
    } catch (...) {
      // Router::Run answers what the steps throw; this is only its own failure.
      WriteError(ex_->res, NewError(kInternalError));
    }
    net::post(strand_, [self = shared_from_this()] { self->afterRoute(); });
  }

  // BodySource, for a worker: one read of the body on the strand, waited for.
  platform::Result<size_t> Read(char* buf, size_t n) override {
    if (tl_io_thread) return platform::Fail("request body read on an I/O thread");
    struct Wait {
      std::mutex mu;  // guards done and result
      std::condition_variable cv;
      bool done = false;
      platform::Result<size_t> result = 0;
    };
    auto wait = std::make_shared<Wait>();
    net::post(strand_, [self = shared_from_this(), buf, n, wait] {
      self->readBody(buf, n, 0, [wait](platform::Result<size_t> r) {
        std::lock_guard lock(wait->mu);
        wait->result = std::move(r);
        wait->done = true;
        wait->cv.notify_all();
      });
    });
    std::unique_lock lock(wait->mu);
    while (!wait->done) {
      if (eng_.io_done) return platform::Fail("server stopped");
      wait->cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    return wait->result;
  }

  using ReadDone = std::function<void(platform::Result<size_t>)>;

  // Fills buf[filled, n) before the worker wakes: one hand-over per buffer.
  void readBody(char* buf, size_t n, size_t filled, ReadDone done) {
    if (closed_) return done(platform::Fail("connection closed"));
    if (parser_->is_done() || filled == n) return done(filled);
    auto& wire = parser_->get().body();
    wire.data = buf + filled;
    wire.size = n - filled;
    wire.discard = false;
    setDeadline(bodyDeadline());
    http::async_read_some(
        socket_, buffer_, *parser_,
        [self = shared_from_this(), buf, n, filled, done = std::move(done)](beast::error_code ec,
                                                                            size_t) mutable {
          auto& w = self->parser_->get().body();
          size_t got = n - filled - w.size;
          w.data = nullptr;
          w.size = 0;
          if (self->closed_ || (ec && ec != http::error::need_buffer)) {
            self->close();
            return done(platform::Fail(self->deadline_passed_ ? "request body too slow"
                                                              : "connection closed"));
          }
          self->setDeadline(Clock::time_point::max());
          self->readBody(buf, n, filled + got, std::move(done));
        });
  }

  // ---- Answering ----

  void afterRoute() {
    if (ex_->body.source != nullptr) ex_->body.source = nullptr;
    if (closed_) return;
    drain();
  }

  // What the route left of the body is read and dropped, so that it cannot
  // be taken for the next request.
  void drain() {
    if (parser_->is_done()) return write();
    auto& wire = parser_->get().body();
    wire.discard = true;
    setDeadline(bodyDeadline());
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (self->closed_ || (ec && ec != http::error::need_buffer)) {
                              return self->close();
                            }
                            self->drain();
                          });
  }

  void write() {
    Exchange& ex = *ex_;
    Response& res = ex.res;
    bool keep = ex.keep_alive && !closing_ && !eng_.stopping;
    closing_ = !keep;
    std::string& h = ex.head_text;
    h.reserve(512);
    std::string_view reason = http::obsolete_reason(static_cast<http::status>(res.status));
    h += fmt::format("HTTP/1.{} {} {}\r\n", ex.http10 ? 0 : 1, res.status, reason);
    for (const auto& [k, v] : res.headers) {
      h += k;
      h += ": ";
      h += v;
      h += "\r\n";
    }
    bool bodyless = res.status == 204 || res.status == 304 || res.status < 200;
    bool file = static_cast<bool>(res.file);
    if (!bodyless) {
      h += fmt::format("Content-Length: {}\r\n", file ? res.file_length : res.body.size());
    }
    if (!keep) {
      h += "Connection: close\r\n";
    } else if (ex.http10) {
      h += "Connection: keep-alive\r\n";
    }
    h += "\r\n";
    if (ex.head || bodyless) {
      res.CloseFile();
      res.body.clear();
    }
    if (res.file && res.file_length > 0) return writeFile();
    res.CloseFile();
    setDeadline(writeDeadline());
    std::vector<net::const_buffer> out{net::buffer(h)};
    if (!res.body.empty()) out.push_back(net::buffer(res.body));
    net::async_write(socket_, out, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || self->closed_) return self->close();
      self->finish();
    });
  }

  // The head goes out with the file's first bytes (MSG_MORE), then the file
  // from its descriptor: no copy through this process.
  void writeFile() {
    Exchange& ex = *ex_;
    Response& res = ex.res;
    int sock = socket_.native_handle();
    setDeadline(writeDeadline());
    while (ex.head_sent < ex.head_text.size()) {
      ssize_t n = ::send(sock, ex.head_text.data() + ex.head_sent,
                         ex.head_text.size() - ex.head_sent, MSG_NOSIGNAL | MSG_MORE);
      if (n > 0) {
        ex.head_sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitWritable();
      return close();
    }
    uint64_t turn = 0;
    while (res.file_length > 0) {
      if (turn >= kFileTurn) {
        return net::post(strand_, [self = shared_from_this()] {
          if (!self->closed_) self->writeFile();
        });
      }
      off_t off = static_cast<off_t>(res.file_offset);
      size_t want = static_cast<size_t>(std::min<uint64_t>(res.file_length, 1u << 30));
      ssize_t n = ::sendfile(sock, res.file.get(), &off, want);
      if (n > 0) {
        res.file_offset += static_cast<uint64_t>(n);
        res.file_length -= static_cast<uint64_t>(n);
        turn += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitWritable();
      // The file got shorter than the length promised: only closing can say so.
      return close();
    }
    res.CloseFile();
    finish();
  }

  void waitWritable() {
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return self->close();
      self->writeFile();
    });
  }

  void finish() {
    bool keep = !closing_;
    ex_.reset();
    parser_.reset();
    busy_ = false;
    if (!keep) return linger();
    if (buffer_.size() > 0) return readHeader(Clock::now());
    // An idle connection holds no buffer.
    buffer_.shrink_to_fit();
    waitRequest(eng_.options.keep_alive_timeout);
  }

  // Parse errors and refusals: an answer of the server's own, then close.
  void answerAndClose(int status, std::string_view text) {
    busy_ = true;
    ex_ = std::make_unique<Exchange>();
    Router::Defaults(ex_->req, ex_->res);
    WriteText(ex_->res, status, text);
    closing_ = true;
    write();
  }

  // Closes after the last answer: no more writes, and what the client
  // still sends is read and dropped for a moment, so that closing with
  // unread bytes does not reset the connection before the answer arrives.
  void linger() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    buffer_.clear();
    setDeadline(Clock::now() + kLinger);
    lingerRead();
  }

  void lingerRead() {
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec || self->closed_) return self->close();
                              self->lingerRead();
                            });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    deadline_passed_ = deadline_ != Clock::time_point::max() && Clock::now() >= deadline_;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
  }

  Engine& eng_;
  tcp::socket socket_;
  Strand strand_;
  net::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool armed_ = false;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  net::ip::address addr_;
  std::string ip_;
  uint16_t port_ = 0;
  std::list<Session*>::iterator reg_;
  std::unique_ptr<Exchange> ex_;
  Clock::time_point body_start_;
  bool busy_ = false;     // between a request's head and its answer's end
  bool closing_ = false;  // the answer being made is the connection's last
  bool closed_ = false;
  bool deadline_passed_ = false;
};

}  // namespace

// ---- Engine ---------------------------------------------------------------------

platform::Error Engine::Bind(const std::string& host, int p) {
  auto fail = [&](const beast::error_code& ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return platform::Error(fmt::format("listen on {}:{}: {}", host, p, ec.message()));
  };
  beast::error_code ec;
  std::vector<net::ip::address> uncapped;
  for (const std::string& proxy : options.proxies) {
    auto a = net::ip::make_address(proxy, ec);
    if (ec) {
      // One typo must not take the web API down: the entry goes, the others hold.
      platform::log::Errorf("{} proxy address \"{}\" is not an IP address; it is left out", kTag,
                            proxy);
      continue;
    }
    uncapped.push_back(unmapped(a));
  }
  auto address = net::ip::make_address(host, ec);
  if (ec) return fail(ec);
  tcp::endpoint endpoint(address, static_cast<uint16_t>(p));
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail(ec);
  // SO_REUSEADDR alone: a restart may bind past TIME_WAIT, but a second
  // server can never share the port (as SO_REUSEPORT would allow).
  if (acceptor.set_option(net::socket_base::reuse_address(true), ec); ec) return fail(ec);
  if (acceptor.bind(endpoint, ec); ec) return fail(ec);
  if (acceptor.listen(options.backlog, ec); ec) return fail(ec);
  port = acceptor.local_endpoint(ec).port();
  {
    std::lock_guard lock(mu);
    proxies = std::move(uncapped);
  }
  std::lock_guard lock(serve_mu);
  bound = true;
  return {};
}

void Engine::accept() {
  if (!acceptor.is_open()) return;
  Strand strand = net::make_strand(*iocs[next_context++ % iocs.size()]);
  acceptor.async_accept(strand, [this, strand](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: try again shortly rather than spin.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
          ec == net::error::no_memory || ec.value() == ENFILE) {
        auto now = Clock::now();
        if (now - last_accept_error > std::chrono::seconds(10)) {
          last_accept_error = now;
          platform::log::Errorf("{} accepting connections: {}", kTag, ec.message());
        }
        accept_retry.expires_after(std::chrono::milliseconds(50));
        accept_retry.async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      return accept();
    }
    admit(std::move(socket), strand);
    accept();
  });
}

void Engine::admit(tcp::socket socket, const Strand& strand) {
  beast::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  net::ip::address addr = remote.address();
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu);
    // Over a cap the connection is closed at once, unread.
    if (stopping || live >= options.max_connections) return;
    size_t& n = per_address[addr];
    if (n >= options.max_connections_per_address && capped(addr)) return;
    ++n;
    ++live;
    session = std::make_shared<Session>(*this, std::move(socket), strand, addr);
    sessions.push_front(session.get());
    session->Register(sessions.begin());
  }
  net::post(strand, [session] { session->Start(); });
}

// A proxy on this host, or one configured, carries every user: only the cap
// in all holds for it.
bool Engine::capped(const net::ip::address& addr) const {
  net::ip::address a = unmapped(addr);
  if (a.is_loopback()) return false;
  return std::find(proxies.begin(), proxies.end(), a) == proxies.end();
}

void Engine::forget(Session*, std::list<Session*>::iterator it, const net::ip::address& addr) {
  std::lock_guard lock(mu);
  sessions.erase(it);
  --live;
  if (auto a = per_address.find(addr); a != per_address.end() && --a->second == 0) {
    per_address.erase(a);
  }
  cv.notify_all();
}

template <class Fn>
void Engine::eachSession(Fn fn) {
  std::vector<std::shared_ptr<Session>> live_sessions;
  {
    std::lock_guard lock(mu);
    for (Session* s : sessions) {
      // A session whose last owner has gone is being destroyed: skip it.
      if (auto sp = s->weak_from_this().lock()) live_sessions.push_back(std::move(sp));
    }
  }
  // Outside the lock: the last owner to let go destroys the session, which takes the lock.
  for (auto& sp : live_sessions) net::post(sp->strand(), [sp, fn] { fn(*sp); });
}

void Engine::Serve() {
  {
    std::lock_guard lock(serve_mu);
    if (!bound || stop_requested) return;
    serving = true;
  }
  raiseFdLimit(options.max_connections + 1024);
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  for (auto& ioc : iocs) work.push_back(net::make_work_guard(*ioc));
  net::post(acceptor.get_executor(), [this] { accept(); });
  std::vector<std::thread> threads;
  for (auto& ioc : iocs) {
    threads.emplace_back([&ctx = *ioc] {
      tl_io_thread = true;
      for (;;) {
        try {
          ctx.run();
          return;
        } catch (const std::exception& e) {
          platform::log::Errorf("{} I/O thread: {}", kTag, e.what());
        }
      }
    });
  }
  {
    std::unique_lock lock(serve_mu);
    serve_cv.wait(lock, [&] { return stop_requested; });
  }

  // Shutdown: no new connections; idle ones close now, those with a request
  // once it is answered, within the grace; then whatever is left.
  stopping = true;
  net::post(acceptor.get_executor(), [this] {
    beast::error_code ec;
    acceptor.close(ec);
    accept_retry.cancel();
  });
  eachSession([](Session& s) { s.Stop(); });
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, options.shutdown_grace, [&] { return live == 0; });
  }
  eachSession([](Session& s) { s.ForceClose(); });
  {
    // Closed sessions end at once, but for those whose route still runs.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return live == 0; });
  }
  work.clear();
  for (auto& ioc : iocs) ioc->stop();
  for (auto& t : threads) t.join();
  io_done = true;

  std::lock_guard lock(serve_mu);
  serving = false;
  serve_cv.notify_all();
}

void Engine::Stop() {
  std::unique_lock lock(serve_mu);
  stop_requested = true;
  serve_cv.notify_all();
  serve_cv.wait(lock, [&] { return !serving; });
}

void EngineDeleter::operator()(Engine* e) const { delete e; }

EnginePtr NewEngine(const ServerOptions& options, const Router& router) {
  return EnginePtr(new Engine(options, router));
}

platform::Error EngineBind(Engine& e, const std::string& host, int port) {
  return e.Bind(host, port);
}

int EnginePort(const Engine& e) { return e.port; }

void EngineServe(Engine& e) { e.Serve(); }

void EngineStop(Engine& e) { e.Stop(); }

}  // namespace tools::api
