#include "platform/pprof/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include "platform/file/file.h"
#include "platform/text.h"

namespace platform::pprof {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr int kDefaultSeconds = 30;
constexpr int kMaxSeconds = 60;
// google-pprof posts every address of a profile at once; this is far above a real one.
constexpr size_t kMaxBody = 16 << 20;
// A connection that sends nothing, or a request that takes longer than this, is closed.
constexpr auto kIdle = std::chrono::seconds(30);
// After a stop, what still runs gets this long before the listener returns.
constexpr auto kStopGrace = std::chrono::seconds(2);

constexpr std::string_view kIndex = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
<p>/debug/pprof/</p>
<ul>
<li><a href="cmdline">cmdline</a>: the command line of this process, arguments separated by NUL</li>
<li><a href="profile?seconds=30">profile</a>: a CPU profile over ?seconds=N (1 to 60; 30)</li>
<li><a href="symbol">symbol</a>: names for code addresses, as google-pprof asks for them</li>
<li><a href="trace">trace</a>: the threads of this process, their state and where they wait</li>
</ul>
</body>
</html>
)";

// The CPU profiler is one per process, whatever number of listeners there are.
std::atomic<bool> profiling{false};

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Bound of what the pages read: the kernel's small files and the profile just written.
constexpr size_t kReadLimit = 256 << 20;

struct Page {
  int status = 200;
  std::string type = "text/plain; charset=utf-8";
  std::string body;
  std::string disposition;
};

Page Text(int status, std::string body) {
  return Page{status, "text/plain; charset=utf-8", std::move(body), ""};
}

Page Cmdline() {
  auto args = file::ReadFile("/proc/self/cmdline", kReadLimit);
  if (!args) return Text(500, "cannot read /proc/self/cmdline\n");
  // The kernel ends every argument with NUL; between arguments is what readers split on.
  if (!args->empty() && args->back() == '\0') args->pop_back();
  return Text(200, std::move(*args));
}

// seconds=N: a whole number of at least 1, cut to kMaxSeconds.
std::optional<int> ParseSeconds(std::string_view s) {
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec == std::errc::result_out_of_range && end == s.data() + s.size() && !s.starts_with('-')) {
    return kMaxSeconds;
  }
  if (ec != std::errc() || end != s.data() + s.size() || n < 1) return std::nullopt;
  return static_cast<int>(std::min<long long>(n, kMaxSeconds));
}

std::string Demangle(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || plain == nullptr) return name;
  std::string out(plain);
  std::free(plain);
  return out;
}

// google-pprof first asks (GET) whether symbols are served at all, then posts the addresses it
// needs joined by '+', and reads back "0x<address> <name>" lines. Addresses without a name are
// left out: the tool keeps its own text for those.
Page Symbol(http::verb method, std::string_view body) {
  if (method != http::verb::post) return Text(200, "num_symbols: 1\n");
  std::string out;
  std::string_view rest = body;
  while (!rest.empty()) {
    size_t plus = rest.find('+');
    std::string_view word = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) {
      word.remove_suffix(1);
    }
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.front()))) {
      word.remove_prefix(1);
    }
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    std::uintptr_t addr = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), addr, 16);
    if (word.empty() || ec != std::errc() || end != word.data() + word.size() || addr == 0) {
      continue;
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) continue;
    out += fmt::format("{:#x} {}\n", addr, Demangle(info.dli_sname));
  }
  return Text(200, std::move(out));
}

std::string_view StateName(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk sleep";
    case 'T':
      return "stopped";
    case 't':
      return "tracing stop";
    case 'Z':
      return "zombie";
    case 'X':
      return "dead";
    case 'I':
      return "idle";
    default:
      return "unknown";
  }
}

// A thread dump from /proc: enough to see which thread is stuck and in what kernel wait.
Page Trace() {
  std::vector<long> tids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string name = entry.path().filename().string();
    long tid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (err == std::errc() && end == name.data() + name.size()) tids.push_back(tid);
  }
  if (ec) return Text(500, fmt::format("cannot list /proc/self/task: {}\n", ec.message()));
  std::ranges::sort(tids);

  std::string out = fmt::format("process {}, {} threads\n\n", getpid(), tids.size());
  for (long tid : tids) {
    const std::string dir = fmt::format("/proc/self/task/{}", tid);
    auto stat = file::ReadFile(dir + "/stat", kReadLimit);
    if (!stat) continue;  // the thread ended while we looked
    // "tid (comm) S ...": comm may hold spaces and parentheses, so the state follows the last ')'.
    char state = '?';
    if (size_t close = stat->rfind(')'); close != std::string::npos && close + 2 < stat->size()) {
      state = (*stat)[close + 2];
    }
    std::string comm = file::ReadFile(dir + "/comm", kReadLimit).value_or("");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out += fmt::format("thread {} \"{}\" state {} ({})", tid, comm, state, StateName(state));
    // wchan reads "0" for a thread that is not waiting in the kernel.
    if (auto wchan = file::ReadFile(dir + "/wchan", kReadLimit);
        wchan && !wchan->empty() && *wchan != "0") {
      out += fmt::format(" wchan {}", *wchan);
    }
    out += '\n';
  }
  return Text(200, std::move(out));
}

// The value of key in a query, as sent; none when the key is absent.
std::optional<std::string_view> QueryValue(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
  }
  return std::nullopt;
}

class Conn;

// One listener: its connections and the profile it runs, all on one thread.
struct Listener {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer grace{ioc};
  std::vector<std::weak_ptr<Conn>> conns;
  // The running profile's timer; cancelled to cut the profile short.
  net::steady_timer* profile = nullptr;
  bool stopping = false;
  bool done = false;  // the listener has returned
  Error failure;
  std::string where;

  void Accept();
  void Shutdown();
  // Once stopping, the last connection to go ends the listener.
  void Gone() {
    if (!done && stopping &&
        std::ranges::all_of(conns, [](const auto& c) { return c.expired(); })) {
      grace.cancel();
    }
  }
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Listener& l, tcp::socket socket) : l_(l), stream_(std::move(socket)) {}
  ~Conn() { l_.Gone(); }

  void Read() {
    if (l_.stopping) return Close();
    reading_ = true;
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    stream_.expires_after(kIdle);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->reading_ = false;
                       self->OnRead(ec);
                     });
  }

  // Between requests the connection closes at once; a request in hand is answered first.
  void Stop() {
    if (reading_) Close();
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  void OnRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == net::error::operation_aborted ||
        ec == beast::error::timeout) {
      return Close();
    }
    if (ec == http::error::body_limit)
      return Answer(Text(413, "413 request body too large\n"), false);
    if (ec) return Answer(Text(400, "400 bad request\n"), false);
    req_ = parser_->release();
    Handle();
  }

  void Handle() {
    const std::string_view target = req_.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const http::verb method = req_.method();
    const bool get = method == http::verb::get;
    if (get && path == "/debug/pprof/") {
      return Answer(Page{200, "text/html; charset=utf-8", std::string(kIndex), ""});
    }
    if (get && path == "/debug/pprof/cmdline") return Answer(Cmdline());
    if (get && path == "/debug/pprof/trace") return Answer(Trace());
    if ((get || method == http::verb::post) && path == "/debug/pprof/symbol") {
      return Answer(Symbol(method, req_.body()));
    }
    if (get && path == "/debug/pprof/profile") return Profile(target);
    Answer(Text(404, "404 page not found\n"));
  }

  // The profile runs while the thread serves other requests; a timer ends it.
  void Profile(std::string_view target) {
    int seconds = kDefaultSeconds;
    if (auto value = QueryValue(target, "seconds")) {
      auto n = ParseSeconds(*value);
      if (!n) return Answer(Text(400, "seconds must be a whole number of at least 1\n"));
      seconds = *n;
    }
    if (profiling.exchange(true)) return Answer(Text(409, "a CPU profile is already running\n"));
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    if (state.enabled) {
      profiling = false;
      return Answer(Text(409, "the CPU profiler is already in use\n"));
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string path = fmt::format("{}/quarn-pprof-XXXXXX", tmp != nullptr && *tmp ? tmp : "/tmp");
    int fd = mkstemp(path.data());
    if (fd < 0) {
      profiling = false;
      return Answer(Text(500, fmt::format("cannot make a temporary file: {}\n", ErrnoText(errno))));
    }
    close(fd);
    if (ProfilerStart(path.c_str()) == 0) {
      unlink(path.c_str());
      profiling = false;
      return Answer(Text(500, "cannot start the CPU profiler\n"));
    }
    // The request may take the whole profile.
    stream_.expires_never();
    auto timer = std::make_shared<net::steady_timer>(l_.ioc, std::chrono::seconds(seconds));
    l_.profile = timer.get();
    timer->async_wait([self = shared_from_this(), timer, path](beast::error_code ec) {
      ProfilerStop();
      if (self->l_.profile == timer.get()) self->l_.profile = nullptr;
      Page page;
      if (ec) {
        page = Text(503, "the profiling listener is stopping\n");
      } else if (auto data = file::ReadFile(path, kReadLimit)) {
        page = Page{200, "application/octet-stream", std::move(*data),
                    R"(attachment; filename="profile")"};
      } else {
        page = Text(500, "cannot read the CPU profile\n");
      }
      unlink(path.c_str());
      profiling = false;
      self->Answer(std::move(page));
    });
  }

  void Answer(Page page, bool keep = true) {
    res_ = {};
    res_.version(req_.version() == 0 ? 11 : req_.version());
    res_.result(page.status);
    res_.set(http::field::content_type, page.type);
    res_.set("X-Content-Type-Options", "nosniff");
    if (!page.disposition.empty()) res_.set(http::field::content_disposition, page.disposition);
    res_.body() = std::move(page.body);
    res_.keep_alive(keep && req_.keep_alive() && !l_.stopping);
    res_.prepare_payload();
    stream_.expires_after(kIdle);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->res_.keep_alive()) return self->Close();
      self->req_ = {};
      self->Read();
    });
  }

  Listener& l_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  bool reading_ = false;
};

void Listener::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping || ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors passes; anything else ends the listener.
      if (ec == net::error::no_descriptors || ec.value() == ENFILE ||
          ec == net::error::connection_aborted) {
        return Accept();
      }
      failure = Error(fmt::format("serve tcp {}: accepting connections failed", where));
      return Shutdown();
    }
    std::erase_if(conns, [](const auto& c) { return c.expired(); });
    auto conn = std::make_shared<Conn>(*this, std::move(socket));
    conns.push_back(conn);
    conn->Read();
    Accept();
  });
}

void Listener::Shutdown() {
  if (stopping) return;
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  if (profile != nullptr) profile->cancel();
  for (auto& c : conns) {
    if (auto conn = c.lock()) conn->Stop();
  }
  grace.expires_after(kStopGrace);
  grace.async_wait([this](beast::error_code e) {
    if (!e) ioc.stop();
  });
  Gone();
}

}  // namespace

Error Serve(const std::string& host, int port) { return Serve(host, port, std::stop_token()); }

Error Serve(const std::string& host, int port, std::stop_token stop) {
  const std::string where = HostPort(host, port);
  if (port < 1 || port > 65535) return Error(fmt::format("listen tcp {}: invalid port", where));
  if (stop.stop_requested()) return Error();

  Listener l;
  l.where = where;
  auto errorText = [](const beast::error_code& ec) { return ToLowerASCII(ec.message()); };
  beast::error_code ec;
  tcp::endpoint endpoint;
  if (auto address = net::ip::make_address(host, ec); !ec) {
    endpoint = tcp::endpoint(address, static_cast<uint16_t>(port));
  } else {
    tcp::resolver resolver(l.ioc);
    auto found = resolver.resolve(host, std::to_string(port), ec);
    if (ec || found.empty()) return Error(fmt::format("lookup {}: {}", host, errorText(ec)));
    endpoint = *found.begin();
  }
  if (l.acceptor.open(endpoint.protocol(), ec); ec) {
    return Error(fmt::format("listen tcp {}: socket: {}", where, errorText(ec)));
  }
  // SO_REUSEADDR alone: a second listener must fail on a port that is taken, not share it.
  l.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (l.acceptor.bind(endpoint, ec); ec) {
    return Error(fmt::format("listen tcp {}: bind: {}", where, errorText(ec)));
  }
  if (l.acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return Error(fmt::format("listen tcp {}: listen: {}", where, errorText(ec)));
  }
  l.Accept();
  {
    // Runs in whichever thread asks to stop; the listener's own thread does the rest.
    std::stop_callback on_stop(stop, [&l] { net::post(l.ioc, [&l] { l.Shutdown(); }); });
    l.ioc.run();
  }
  // The grace ran out: close what is left and let its handlers finish, so
  // that none outlives the listener.
  for (auto& c : l.conns) {
    if (auto conn = c.lock()) conn->Close();
  }
  l.ioc.restart();
  l.ioc.run_for(std::chrono::milliseconds(200));
  l.done = true;
  return l.failure;
}

}  // namespace platform::pprof
