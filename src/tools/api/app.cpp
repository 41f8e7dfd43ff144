/*
 * Assembles the API's request routing: App and Group turn middlewares and handlers into ordered
 * step chains and register them in a Router, which is handed to the engine. A Group copies the
 * App's middlewares and its own path prefix when it is built, and each route copies the group's
 * chain when it is registered. For each request, Router::Find picks a route by exact path or else
 * by the longest static-tree prefix. Router::Run then executes that route's steps until one stops,
 * and after that runs the after-route steps.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/random/random.h"
#include "tools/api/internal.h"
#include "tools/api/json.h"

namespace tools::api {

namespace {

constexpr std::string_view kTag = "[WEB]";

// {"data":...,"message":...,"status":...}: the keys in alphabetical order.
void writeEnvelope(Response& res, ErrorCode status, std::string_view message,
                   const std::string* data) {
  // Room for the whole reply: a page's data is copied in once, not again as
  // the text grows past it.
  JSONWriter out((data != nullptr ? data->size() : 0) + message.size() + 48);
  out.BeginObject();
  // data is written raw, so it must already be JSON text; without it the "data" key is left out.
  if (data != nullptr) out.Key("data").Raw(*data);
  // Causes may carry bytes that are not UTF-8 (host messages, peers' replies): they are replaced.
  out.Member("message", message).Member("status", status).EndObject();
  // Always HTTP 200: success or failure travels in the body's "status" member, where 0 means
  // success.
  res.SetText(200, std::move(out).Text(), "application/json; charset=utf-8");
}

// A per-process base, fixed on the first call, is XORed with a shared atomic counter times an odd
// constant, so distinct counter values always give distinct 16-hex-digit IDs.
std::string requestID() {
  static const uint64_t base = [] {
    uint64_t v = 0;
    if (platform::random::Fill(&v, sizeof v)) v = static_cast<uint64_t>(::getpid()) << 32;
    return v;
  }();
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{:016x}", base ^ (counter.fetch_add(1) * 0x9e3779b97f4a7c15ULL));
}

}  // namespace

void WriteText(Response& res, int status, std::string_view text) {
  res.SetText(status, std::string(text), "text/plain; charset=utf-8");
}

void WriteError(Response& res, const Error& err) {
  WriteText(res, err.StatusCode(), err.Message());
}

// ---- Steps ----------------------------------------------------------------------

Step JSONHandler(Handler handler) {
  // An error writes its code and message and stops the chain, so Run's after-route steps are
  // skipped. Success writes status 0, with data only if the handler returned some, and continues.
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
  // Always stops, so after-route steps never run for file routes.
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

namespace {

// WithCORS, known by its type: a route whose steps are only this and a
// static tree never blocks.
struct Cors {
  Error operator()(Context& ctx) const {
    ctx.SetHeader("Access-Control-Allow-Origin", "*");
    ctx.SetHeader("Access-Control-Allow-Methods", "POST, OPTIONS");
    ctx.SetHeader("Access-Control-Allow-Headers", "Token");
    return Error();
  }
};

struct CorsStep {
  Next operator()(Context& ctx) const {
    (void)Cors()(ctx);  // only sets headers: it never fails
    return Next::kContinue;
  }
};

}  // namespace

Step CreateMiddleware(MiddlewareHandler handler) {
  // Cors is swapped for CorsStep so that App::Static can recognise it by type when judging whether
  // a tree's guards can block.
  if (handler.target<Cors>() != nullptr) return CorsStep();
  return [handler = std::move(handler)](Context& ctx) {
    if (Error err = handler(ctx)) {
      WriteError(ContextAccess::Of(ctx).res, err);
      return Next::kStop;
    }
    return Next::kContinue;
  };
}

MiddlewareHandler WithCORS() { return Cors(); }

// ---- Router -------------------------------------------------------------------------

const Route* Router::Find(std::string_view method, std::string_view path) const {
  // HEAD shares the GET table; any method other than GET, HEAD and POST finds nothing.
  bool get = method == "GET" || method == "HEAD";
  if (!get && method != "POST") return nullptr;
  const auto& table = get ? gets : posts;
  if (auto it = table.find(std::string(path)); it != table.end()) return &it->second;
  if (!get) return nullptr;
  // Exact paths are tried first, and only GET and HEAD fall back to trees, which are kept
  // longest-prefix first. A prefix must end at a segment boundary: "/static" matches
  // "/static/a.png" but not "/statics". The empty prefix of a tree registered at "/" matches every
  // path.
  for (const auto& t : trees) {
    if (path.starts_with(t.prefix) &&
        (path.size() == t.prefix.size() || path[t.prefix.size()] == '/')) {
      return &t.route;
    }
  }
  return nullptr;
}

// Origin is echoed back together with Vary: Origin, so caches keep one copy per origin; "*" is
// sent when the request has no Origin.
void Router::Defaults(const Request& req, Response& res) {
  std::string_view origin = req.Header("Origin");
  res.headers.reserve(8);
  res.headers.emplace_back("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  if (!origin.empty()) res.headers.emplace_back("Vary", "Origin");
  res.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  res.headers.emplace_back("Referrer-Policy", "no-referrer-when-downgrade");
  res.headers.emplace_back("Access-Control-Expose-Headers", "*, Authorization, X-Authorization");
  res.headers.emplace_back("X-Request-Id", requestID());
}

// Preflight answer: 204 with no body, which the client may cache for 86400 seconds.
void Router::AnswerOptions(Response& res) {
  res.Set("Access-Control-Allow-Methods", "*");
  res.Set("Access-Control-Allow-Headers", "*");
  res.Set("Access-Control-Max-Age", "86400");
  res.status = 204;
}

// After-route steps run only when no route step stopped, and the first one that fails ends them.
// The answer to an exception replaces anything written so far, since WriteError goes through
// SetText.
void Router::Run(const Route& route, Context::Impl& impl) const {
  Context ctx(impl);
  // The exception's text may say anything: it goes to the log, never to the client.
  auto failed = [&](std::string_view what) {
    platform::log::Errorf("{} {} {}: handler failed: {}", kTag, impl.req.method, impl.req.path,
                          what);
    WriteError(impl.res, NewError(kInternalError));
  };
  try {
    for (const auto& step : route.chain) {
      if (step(ctx) == Next::kStop) return;
    }
    for (const auto& step : done) {
      if (Error err = step(ctx)) {
        platform::log::Errorf("{} after-route step of {} {} failed: {}", kTag, impl.req.method,
                              impl.req.path, err.Message());
        return;
      }
    }
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("unknown exception");
  }
}

// ---- App --------------------------------------------------------------------------

struct App::Impl {
  // router is declared before engine, so it is fully constructed when NewEngine receives it.
  explicit Impl(ServerOptions o) : options(o), engine(NewEngine(options, router)) {}

  ServerOptions options;
  Router router;
  std::vector<Step> uses;
  EnginePtr engine;
};

App::App(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

App::~App() { Stop(); }

// Groups copy this list when they are built, so a later Use does not reach them.
App& App::Use(std::initializer_list<MiddlewareHandler> middlewares) {
  for (const auto& m : middlewares) impl_->uses.push_back(CreateMiddleware(m));
  return *this;
}

App& App::Done(MiddlewareHandler step) {
  impl_->router.done.push_back(std::move(step));
  return *this;
}

App& App::Handle(Method method, std::string path, std::string name, std::vector<Step> chain) {
  auto& table = method == Method::kGet ? impl_->router.gets : impl_->router.posts;
  // Registering the same method and path again replaces the earlier route.
  table[std::move(path)] = Route{std::move(name), std::move(chain), false};
  return *this;
}

// Trailing slashes are trimmed, so "/files/" equals "/files" and "/" becomes the empty prefix. The
// tree never blocks when every guard is a CorsStep, or when there are no guards. Its last step
// strips the prefix: "/files/a.png" is served as "/a.png".
App& App::Static(std::string prefix, std::filesystem::path root, FileTypes types,
                 std::vector<Step> guards) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // Without guards nothing but the file system is touched.
  bool never_blocks =
      std::ranges::all_of(guards, [](const Step& s) { return s.target<CorsStep>() != nullptr; });
  std::vector<Step> chain = std::move(guards);
  chain.push_back([prefix, root = std::move(root), types](Context& ctx) {
    auto& impl = ContextAccess::Of(ctx);
    ServeTreeFile(impl.req, impl.res, root, std::string_view(impl.req.path).substr(prefix.size()),
                  types);
    return Next::kStop;
  });
  auto& trees = impl_->router.trees;
  trees.push_back(Router::Tree{prefix, Route{"", std::move(chain), never_blocks}});
  // Stable sort: trees with equal prefix lengths keep their registration order, and the earliest
  // one wins in Find.
  std::stable_sort(trees.begin(), trees.end(),
                   [](const auto& a, const auto& b) { return a.prefix.size() > b.prefix.size(); });
  return *this;
}

platform::Error App::Bind(const std::string& host, int port) {
  return EngineBind(*impl_->engine, host, port);
}

int App::Port() const { return EnginePort(*impl_->engine); }

void App::Serve() { EngineServe(*impl_->engine); }

void App::Stop() { EngineStop(*impl_->engine); }

const std::vector<Step>& App::Middlewares() const { return impl_->uses; }

// ---- Group --------------------------------------------------------------------------

Group::Group(App& app, std::string prefix, std::initializer_list<MiddlewareHandler> middlewares)
    : app_(&app), prefix_(std::move(prefix)), chain_(app.Middlewares()) {
  Use(middlewares);
}

Group::Group(const Group& parent, std::string_view prefix,
             std::initializer_list<MiddlewareHandler> middlewares)
    : app_(parent.app_), prefix_(parent.prefix_ + std::string(prefix)), chain_(parent.chain_) {
  // A nested group copies the parent's prefix and chain now, so later additions to the parent do
  // not reach it.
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
  // Each route copies the chain, so a later Use leaves routes already registered unchanged.
  std::vector<Step> chain = chain_;
  chain.push_back(JSONHandler(std::move(handler)));
  app_->Handle(Method::kPost, prefix_ + std::string(path), std::string(name), std::move(chain));
  return *this;
}

Group& Group::DebugPost(std::string_view env, std::string_view path, Handler handler,
                        std::string_view name) {
  // Outside "dev" the route is never registered.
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
