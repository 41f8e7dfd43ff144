#include "platform/pprof/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/file/file.h"
#include "platform/text.h"

namespace platform::pprof {
namespace {

constexpr int kDefaultSeconds = 30;
constexpr int kMaxSeconds = 60;
// google-pprof posts every address of a profile at once; this is far above a real one.
constexpr size_t kMaxBody = 16 << 20;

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

// What the handlers of one listener share with its shutdown.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // stop was asked for
  bool done = false;      // the listener returned

  void Set(bool Shared::*flag) {
    std::lock_guard lock(mu);
    this->*flag = true;
    cv.notify_all();
  }
};

std::string Lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// httplib only says that binding failed, so bind again the same way to learn why.
std::string WhyBindFails(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return fmt::format("lookup {}: {}", host, Lower(gai_strerror(rc)));
  }
  std::string why = "bind: failed";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      why = "socket: " + ErrnoText(errno);
      continue;
    }
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    int err = 0;
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      why = "bind: " + ErrnoText(err);
    } else if (listen(fd, 1) != 0) {
      err = errno;
      why = "listen: " + ErrnoText(err);
    }
    close(fd);
    if (err != 0) break;
  }
  freeaddrinfo(found);
  return why;
}

// Bound of what the pages read: the kernel's small files and the profile just written.
constexpr size_t kReadLimit = 256 << 20;

std::string_view Reason(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "page not found";
    case 413:
      return "request body too large";
    case 414:
      return "request line too long";
    default:
      return status >= 500 ? "internal server error" : "error";
  }
}

void Text(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(body, "text/plain; charset=utf-8");
}

void Cmdline(const httplib::Request&, httplib::Response& res) {
  auto args = file::ReadFile("/proc/self/cmdline", kReadLimit);
  if (!args) return Text(res, 500, "cannot read /proc/self/cmdline\n");
  // The kernel ends every argument with NUL; between arguments is what readers split on.
  if (!args->empty() && args->back() == '\0') args->pop_back();
  Text(res, 200, std::move(*args));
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

void Profile(Shared& shared, const httplib::Request& req, httplib::Response& res) {
  int seconds = kDefaultSeconds;
  if (req.has_param("seconds")) {
    auto n = ParseSeconds(req.get_param_value("seconds"));
    if (!n) return Text(res, 400, "seconds must be a whole number of at least 1\n");
    seconds = *n;
  }
  if (profiling.exchange(true)) return Text(res, 409, "a CPU profile is already running\n");
  struct Release {
    ~Release() { profiling = false; }
  } release;
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (state.enabled) return Text(res, 409, "the CPU profiler is already in use\n");

  const char* tmp = std::getenv("TMPDIR");
  // Removed again when the request is done.
  auto out = file::TempFile::Create(
      fmt::format("{}/quarn-pprof-", tmp != nullptr && *tmp ? tmp : "/tmp"), "profile file");
  if (!out) return Text(res, 500, fmt::format("cannot make a temporary file: {}\n", out.error()));
  const std::string& path = out->path();

  if (ProfilerStart(path.c_str()) == 0) return Text(res, 500, "cannot start the CPU profiler\n");
  bool stopped;
  {
    std::unique_lock lock(shared.mu);
    stopped =
        shared.cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return shared.stopping; });
  }
  ProfilerStop();
  if (stopped) return Text(res, 503, "the profiling listener is stopping\n");

  auto data = file::ReadFile(path, kReadLimit);
  if (!data) return Text(res, 500, "cannot read the CPU profile\n");
  res.status = 200;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Disposition", R"(attachment; filename="profile")");
  res.set_content(*data, "application/octet-stream");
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
void Symbol(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return Text(res, 200, "num_symbols: 1\n");
  std::string out;
  std::string_view rest = req.body;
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
  Text(res, 200, std::move(out));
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
void Trace(const httplib::Request&, httplib::Response& res) {
  std::vector<long> tids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string name = entry.path().filename().string();
    long tid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (err == std::errc() && end == name.data() + name.size()) tids.push_back(tid);
  }
  if (ec) return Text(res, 500, fmt::format("cannot list /proc/self/task: {}\n", ec.message()));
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
  Text(res, 200, std::move(out));
}

}  // namespace

Error Serve(const std::string& host, int port) { return Serve(host, port, std::stop_token()); }

Error Serve(const std::string& host, int port, std::stop_token stop) {
  const std::string where = HostPort(host, port);
  if (port < 1 || port > 65535) return Error(fmt::format("listen tcp {}: invalid port", where));

  Shared shared;
  httplib::Server server;
  // httplib's default is SO_REUSEPORT, which lets a second listener share a port that is taken
  // instead of failing.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(kMaxBody);
  // Our handlers write their own text; this covers the answers httplib makes by itself.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        Text(res, res.status, fmt::format("{} {}\n", res.status, Reason(res.status)));
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kIndex), "text/html; charset=utf-8");
  });
  server.Get("/debug/pprof/cmdline", Cmdline);
  server.Get("/debug/pprof/profile",
             [&shared](const httplib::Request& req, httplib::Response& res) {
               Profile(shared, req, res);
             });
  server.Get("/debug/pprof/symbol", Symbol);
  server.Post("/debug/pprof/symbol", Symbol);
  server.Get("/debug/pprof/trace", Trace);

  // Runs in whichever thread asks to stop, or here when that happened already.
  std::stop_callback on_stop(stop, [&shared] { shared.Set(&Shared::stopping); });
  if (stop.stop_requested()) return Error();
  if (!server.bind_to_port(host, port)) {
    return Error(fmt::format("listen tcp {}: {}", where, WhyBindFails(host, port)));
  }

  std::thread stopper;
  if (stop.stop_possible()) {
    stopper = std::thread([&] {
      std::unique_lock lock(shared.mu);
      shared.cv.wait(lock, [&] { return shared.stopping || shared.done; });
      // httplib drops a stop() that comes before it has begun listening, so repeat it until the
      // listener has returned.
      while (!shared.done) {
        lock.unlock();
        server.stop();
        lock.lock();
        shared.cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return shared.done; });
      }
    });
  }
  server.listen_after_bind();
  shared.Set(&Shared::done);
  if (stopper.joinable()) stopper.join();

  std::lock_guard lock(shared.mu);
  if (shared.stopping) return Error();
  return Error(fmt::format("serve tcp {}: accepting connections failed", where));
}

}  // namespace platform::pprof
