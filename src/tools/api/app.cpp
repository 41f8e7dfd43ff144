#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "tools/api/internal.h"
#include "tools/api/json.h"

namespace tools::api {

namespace {

constexpr std::string_view kTag = "[WEB]";

// httplib keeps its listening socket to itself; the backlog is set on it
// after binding, and a socket bound but never served is closed here.
class HttpServer : public httplib::Server {
 public:
  int Socket() const { return svr_sock_; }
  void CloseSocket() {
    int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) ::close(fd);
  }
};

// Drops whatever a step had put in the body before an answer of its own.
void resetBody(httplib::Response& res) {
  res.body.clear();
  res.content_length_ = 0;
  res.content_provider_ = nullptr;
  res.is_chunked_content_provider_ = false;
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Length");
  res.headers.erase("Content-Range");
  res.headers.erase("Content-Disposition");
}

// {"data":...,"message":...,"status":...}: the keys in alphabetical order.
void writeEnvelope(httplib::Response& res, ErrorCode status, std::string_view message,
                   const std::string* data) {
  std::string body = "{";
  if (data != nullptr) body += "\"data\":" + *data + ",";
  // Causes may carry bytes that are not UTF-8 (host messages, peers' replies): Dump replaces them.
  body +=
      "\"message\":" + Dump(std::string(message)) + ",\"status\":" + std::to_string(status) + "}";
  resetBody(res);
  res.status = 200;
  res.set_content(body, "application/json; charset=utf-8");
}

std::string requestID() {
  static const uint64_t base = [] {
    uint64_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != sizeof v) v = static_cast<uint64_t>(::getpid()) << 32;
    return v;
  }();
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{:016x}", base ^ (counter.fetch_add(1) * 0x9e3779b97f4a7c15ULL));
}

}  // namespace

void WriteText(httplib::Response& res, int status, std::string_view text) {
  resetBody(res);
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

void WriteError(httplib::Response& res, const Error& err) {
  WriteText(res, err.StatusCode(), err.Message());
}

// ---- Steps ----------------------------------------------------------------------

Step JSONHandler(Handler handler) {
  return [handler = std::move(handler)](Context& ctx) {
    auto& res = ContextAccess::Of(ctx).res;
    auto result = handler(ctx);
    if (!result) {
      writeEnvelope(res, result.error().Code(), result.error().Message(), nullptr);
      return Next::kStop;
    }
    writeEnvelope(res, 0, "success", result->has_value() ? &**result : nullptr);
    return Next::kContinue;
  };
}

Step FileHandler(FileHandle handler) {
  return [handler = std::move(handler)](Context& ctx) {
    auto& impl = ContextAccess::Of(ctx);
    auto result = handler(ctx);
    if (!result) {
      WriteError(impl.res, result.error());
    } else {
      ServeDownload(impl.req, impl.res, result->path, result->name);
    }
    return Next::kStop;
  };
}

Step CreateMiddleware(MiddlewareHandler handler) {
  return [handler = std::move(handler)](Context& ctx) {
    if (Error err = handler(ctx)) {
      WriteError(ContextAccess::Of(ctx).res, err);
      return Next::kStop;
    }
    return Next::kContinue;
  };
}

MiddlewareHandler WithCORS() {
  return [](Context& ctx) {
    ctx.SetHeader("Access-Control-Allow-Origin", "*");
    ctx.SetHeader("Access-Control-Allow-Methods", "POST, OPTIONS");
    ctx.SetHeader("Access-Control-Allow-Headers", "Token");
    return Error();
  };
}

// ---- App --------------------------------------------------------------------------

namespace {

struct Route {
  std::string name;
  std::vector<Step> chain;
};

struct Tree {
  std::string prefix;
  Route route;
};

}  // namespace

struct App::Impl {
  explicit Impl(ServerOptions o) : options(o) {}

  const Route* find(const httplib::Request& req) const {
    bool get = req.method == "GET" || req.method == "HEAD";
    const auto& table = get ? gets : posts;
    if (!get && req.method != "POST") return nullptr;
    if (auto it = table.find(req.path); it != table.end()) return &it->second;
    if (!get) return nullptr;
    for (const auto& t : trees) {
      if (req.path.size() >= t.prefix.size() &&
          req.path.compare(0, t.prefix.size(), t.prefix) == 0 &&
          (req.path.size() == t.prefix.size() || req.path[t.prefix.size()] == '/')) {
        return &t.route;
      }
    }
    return nullptr;
  }

  void dispatch(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader) {
    const Route* route = find(req);
    if (route == nullptr) {
      static const std::string kNoName;
      Context::Impl(req, res, reader, kNoName, options.max_body).Drain();
      WriteError(res, NewError(kNotFound));
      return;
    }
    Context::Impl impl(req, res, reader, route->name, options.max_body);
    // Whatever the steps did not read is read now, even when one throws.
    struct Drainer {
      Context::Impl& impl;
      ~Drainer() {
        try {
          impl.Drain();
        } catch (...) {
        }
      }
    } drainer{impl};
    Context ctx(impl);
    for (const auto& step : route->chain) {
      if (step(ctx) == Next::kStop) return;
    }
    for (const auto& step : done) {
      if (Error err = step(ctx)) {
        platform::log::Errorf("{} after-route step of {} {} failed: {}", kTag, req.method, req.path,
                              err.Message());
        return;
      }
    }
  }

  ServerOptions options;
  HttpServer server;
  std::vector<Step> uses;
  std::vector<MiddlewareHandler> done;
  std::unordered_map<std::string, Route> gets, posts;
  std::vector<Tree> trees;  // longest prefix first

  std::atomic<int> port{0};
  std::mutex mu;  // guards the three flags below
  bool bound = false, serving = false, stopped = false;
};

App::App(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {
  auto& s = impl_->server;
  Impl* impl = impl_.get();
  // Without it every small reply waits for the peer's delayed ACK (~40 ms).
  s.set_tcp_nodelay(true);
  s.new_task_queue = [threads = options.threads] { return new httplib::ThreadPool(threads); };
  s.set_keep_alive_max_count(options.keep_alive_max_count);
  s.set_keep_alive_timeout(options.keep_alive_timeout.count());
  s.set_read_timeout(options.read_timeout.count());
  s.set_write_timeout(options.write_timeout.count());
  s.set_payload_max_length(options.max_body);
  // SO_REUSEADDR alone: a restart may bind past TIME_WAIT, but a second
  // server can never share the port (as SO_REUSEPORT would allow).
  s.set_socket_options([](int fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });

  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    std::string origin = req.get_header_value("Origin");
    res.set_header("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
    if (!origin.empty()) res.set_header("Vary", "Origin");
    res.set_header("Access-Control-Allow-Credentials", "true");
    res.set_header("Referrer-Policy", "no-referrer-when-downgrade");
    res.set_header("Access-Control-Expose-Headers", "*, Authorization, X-Authorization");
    res.set_header("X-Request-Id", requestID());
    if (req.method != "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Access-Control-Allow-Methods", "*");
    res.set_header("Access-Control-Allow-Headers", "*");
    res.set_header("Access-Control-Max-Age", "86400");
    res.status = 204;
    return httplib::Server::HandlerResponse::Handled;
  });

  s.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->dispatch(req, res, nullptr);
  });
  s.Post(".*", [impl](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) { impl->dispatch(req, res, &reader); });

  // The exception's text may say anything: it goes to the log, never to the client.
  s.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        platform::log::Errorf("{} {} {}: handler failed: {}", kTag, req.method, req.path, what);
        WriteError(res, NewError(kInternalError));
      });
}

App::~App() {
  Stop();
  impl_->server.CloseSocket();
}

App& App::Use(std::initializer_list<MiddlewareHandler> middlewares) {
  for (const auto& m : middlewares) impl_->uses.push_back(CreateMiddleware(m));
  return *this;
}

App& App::Done(MiddlewareHandler step) {
  impl_->done.push_back(std::move(step));
  return *this;
}

App& App::Handle(Method method, std::string path, std::string name, std::vector<Step> chain) {
  auto& table = method == Method::kGet ? impl_->gets : impl_->posts;
  table[std::move(path)] = Route{std::move(name), std::move(chain)};
  return *this;
}

App& App::Static(std::string prefix, std::filesystem::path root, FileTypes types,
                 std::vector<Step> guards) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  std::vector<Step> chain = std::move(guards);
  chain.push_back([prefix, root = std::move(root), types](Context& ctx) {
    auto& impl = ContextAccess::Of(ctx);
    ServeTreeFile(impl.req, impl.res, root, std::string_view(impl.req.path).substr(prefix.size()),
                  types);
    return Next::kStop;
  });
  auto& trees = impl_->trees;
  trees.push_back(Tree{prefix, Route{"", std::move(chain)}});
  std::stable_sort(trees.begin(), trees.end(),
                   [](const Tree& a, const Tree& b) { return a.prefix.size() > b.prefix.size(); });
  return *this;
}

platform::Error App::Bind(const std::string& host, int port) {
  auto& s = impl_->server;
  errno = 0;
  int bound = port;
  if (port == 0) {
    bound = s.bind_to_any_port(host);
  } else if (!s.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    int e = errno;
    return platform::Error(e != 0 ? fmt::format("listen on {}:{}: {}", host, port, std::strerror(e))
                                  : fmt::format("listen on {}:{} failed", host, port));
  }
  // httplib listens with a short backlog of its own; a burst of new
  // connections must not be refused.
  if (::listen(s.Socket(), impl_->options.backlog) != 0) {
    int e = errno;
    s.CloseSocket();
    return platform::Error(fmt::format("listen on {}:{}: {}", host, port, std::strerror(e)));
  }
  impl_->port = bound;
  std::lock_guard lock(impl_->mu);
  impl_->bound = true;
  return {};
}

int App::Port() const { return impl_->port; }

void App::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->bound || impl_->stopped) return;
    impl_->serving = true;
  }
  impl_->server.listen_after_bind();
  std::lock_guard lock(impl_->mu);
  impl_->serving = false;
}

void App::Stop() {
  bool serving;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
    serving = impl_->serving;
  }
  if (!serving) return;
  // Serve may not have reached its accept loop yet; stop() only ends a running one.
  while (!impl_->server.is_running()) {
    {
      std::lock_guard lock(impl_->mu);
      if (!impl_->serving) return;
    }
    std::this_thread::yield();
  }
  impl_->server.stop();
}

const std::vector<Step>& App::Middlewares() const { return impl_->uses; }

// ---- Group --------------------------------------------------------------------------

Group::Group(App& app, std::string prefix, std::initializer_list<MiddlewareHandler> middlewares)
    : app_(&app), prefix_(std::move(prefix)), chain_(app.Middlewares()) {
  Use(middlewares);
}

Group::Group(const Group& parent, std::string_view prefix,
             std::initializer_list<MiddlewareHandler> middlewares)
    : app_(parent.app_), prefix_(parent.prefix_ + std::string(prefix)), chain_(parent.chain_) {
  Use(middlewares);
}

Group& Group::Use(std::initializer_list<MiddlewareHandler> middlewares) {
  for (const auto& m : middlewares) chain_.push_back(CreateMiddleware(m));
  return *this;
}

Group& Group::Use(const std::vector<MiddlewareHandler>& middlewares) {
  for (const auto& m : middlewares) chain_.push_back(CreateMiddleware(m));
  return *this;
}

Group& Group::Post(std::string_view path, Handler handler, std::string_view name) {
  std::vector<Step> chain = chain_;
  chain.push_back(JSONHandler(std::move(handler)));
  app_->Handle(Method::kPost, prefix_ + std::string(path), std::string(name), std::move(chain));
  return *this;
}

Group& Group::DebugPost(std::string_view env, std::string_view path, Handler handler,
                        std::string_view name) {
  if (env == "dev") {
    Post(path, std::move(handler), name);
  }
  return *this;
}

Group& Group::Get(std::string_view path, FileHandle handler, std::string_view name) {
  std::vector<Step> chain = chain_;
  chain.push_back(FileHandler(std::move(handler)));
  app_->Handle(Method::kGet, prefix_ + std::string(path), std::string(name), std::move(chain));
  return *this;
}

Group& Group::Static(std::string_view path, std::filesystem::path root, FileTypes types) {
  app_->Static(prefix_ + std::string(path), std::move(root), types, chain_);
  return *this;
}

}  // namespace tools::api
