/*
 * Gives callers a pool of hiredis connections, each command running on one leased connection and
 * its reply copied into a plain Reply. Pool::Impl::Acquire takes an idle connection or reserves a
 * slot and dials one. With runs the command's code on it, and Release returns it to the idle list,
 * or drops it when the wire failed. The mutex-guarded idle list and open count are the state
 * shared by all threads, and the condition variable wakes callers waiting on a full pool. An idle
 * connection is checked with a socket peek before use. A command that failed on such a connection,
 * without a time-out, is run once more on a new one.
 */
#include "platform/redis/redis.h"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>

#include <fmt/format.h>

namespace platform::redis {

// A heap object that lives for the whole program, so every call returns the same object; the test
// shows that a different Error with the same text does not match it, so matching rests on this one
// instance.
const Error& ErrNil() {
  static const Error* err = new Error("redis: nil");
  return *err;
}

namespace {

using std::chrono::milliseconds;

constexpr int kDefaultPort = 6379;

struct Address {
  std::string host;
  int port = kDefaultPort;
};

Result<Address> ParseAddress(std::string_view text) {
  Address a;
  if (text.empty()) {
    a.host = "127.0.0.1";
    return a;
  }
  std::string_view host = text, port;
  if (text.front() == '[') {  // [v6]:port
    size_t close = text.find(']');
    // A '[' without its ']' is rejected rather than read as a plain host.
    if (close == std::string_view::npos) return Fail(fmt::format("redis: bad address {}", text));
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      // After the closing bracket only ":port" or nothing may follow.
      if (rest.front() != ':') return Fail(fmt::format("redis: bad address {}", text));
      port = rest.substr(1);
    }
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // An empty host, as in ":7000", falls back to the loopback address.
  a.host = host.empty() ? "127.0.0.1" : std::string(host);
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
    // Trailing characters ("6379x"), a parse failure or a port outside 1..65535 fail the whole
    // address.
    if (ec != std::errc() || end != port.data() + port.size() || a.port <= 0 || a.port > 65535) {
      return Fail(fmt::format("redis: bad port in address {}", text));
    }
  }
  return a;
}

// Splits a duration into seconds and microseconds, e.g. 1500 ms becomes {1, 500000}; zero or
// negative is raised to 1 ms, {0, 1000}, so a positive bound is always passed.
timeval ToTimeval(milliseconds d) {
  if (d.count() < 1) d = milliseconds(1);
  return timeval{static_cast<time_t>(d.count() / 1000),
                 static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

// Copies the hiredis reply tree into owned values, so the hiredis object can be freed at once.
// String, status and error bytes are copied with their length, so embedded NUL bytes survive.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      // Arrays convert recursively, so nested arrays keep their shape.
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    // Any other reply type, nil included, becomes kNil.
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

// One hiredis connection. Not thread-safe: the pool hands it to one caller
// at a time.
class Conn {
 public:
  ~Conn() {
    if (ctx_ != nullptr) redisFree(ctx_);
  }

  // Dials, sets keep-alive and the command time-out, then sends AUTH and SELECT when configured;
  // any failure returns an error, and the half-built connection is freed by its owner's
  // destructor.
  static Result<std::unique_ptr<Conn>> Dial(const Options& o, const Address& a) {
    redisContext* ctx =
        redisConnectWithTimeout(a.host.c_str(), a.port, ToTimeval(o.connect_timeout));
    if (ctx == nullptr) return Fail("redis: out of memory");
    // Wrapped before the error check so the context is freed on every failure path below.
    auto c = std::unique_ptr<Conn>(new Conn(ctx, o.command_timeout));
    if (ctx->err != 0) {
      // The message names only host, port and the hiredis error text, never the password.
      return Fail(fmt::format("redis: connect {}:{}: {}", a.host, a.port, ctx->errstr));
    }
    redisEnableKeepAlive(ctx);
    // Set before AUTH and SELECT so those replies are already bounded by the command time-out.
    if (Error e = c->SetTimeout(o.command_timeout)) return Fail(e);
    if (!o.password.empty()) {
      const std::string_view args[] = {"AUTH", o.password};
      // A refused AUTH returns the server's own text (e.g. WRONGPASS) through Command.
      auto r = c->Command(args);
      if (!r) return Fail(r.error());
    }
    if (o.db != 0) {
      const std::string db = std::to_string(o.db);
      const std::string_view args[] = {"SELECT", db};
      auto r = c->Command(args);
      if (!r) return Fail(r.error());
    }
    return c;
  }

  // False when the server has closed the connection while it sat idle (or
  // sent something nobody asked for): a recv peek sees EOF or data at once.
  bool Alive() const {
    if (broken_) return false;
    // Just back from a command: a close since would be a rare race, and the
    // retry of With covers it. Saves a system call on a busy connection.
    if (std::chrono::steady_clock::now() - used_ < std::chrono::seconds(1)) return true;
    char b;
    // A non-blocking peek leaves any byte in the socket: 0 is EOF, a positive count is unsolicited
    // data, and both mean the connection is out of step or closed.
    ssize_t n = ::recv(ctx_->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || n > 0) return false;
    // Nothing pending (EAGAIN or EWOULDBLOCK) means alive; any other errno, such as a reset, means
    // dead.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }

  bool broken() const { return broken_; }
  // Marks the end of a command on it, for Alive.
  void Used() { used_ = std::chrono::steady_clock::now(); }
  // The failure was a reply that did not come in time, so the command may
  // have run: such a failure is never retried.
  bool timed_out() const { return timed_out_; }

  // timeout_ changes only when hiredis accepted the new bound, so timeout() reports the bound in
  // force.
  Error SetTimeout(milliseconds d) {
    if (redisSetTimeout(ctx_, ToTimeval(d)) != REDIS_OK) return IoError();
    timeout_ = d;
    return Error();
  }
  milliseconds timeout() const { return timeout_; }

  // Only formats the command into the hiredis output buffer; nothing is sent until a Read, which
  // lets pipelines append many commands first. Lengths are passed with each argument, so the bytes
  // are not parsed as text and need not end in NUL.
  void Append(std::span<const std::string_view> args) {
    std::vector<const char*> argv(args.size());
    std::vector<size_t> lens(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      argv[i] = args[i].data();
      lens[i] = args[i].size();
    }
    redisAppendCommandArgv(ctx_, static_cast<int>(args.size()), argv.data(), lens.data());
  }

  // The next reply, as it came: an error reply is a Reply of type kError.
  Result<Reply> Read() {
    void* raw = nullptr;
    // Cleared so IoError sees only the errno left by this read.
    errno = 0;
    // A null reply with REDIS_OK is treated as a wire failure too, and marks the connection
    // broken.
    if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) return Fail(IoError());
    auto* r = static_cast<redisReply*>(raw);
    Reply out = Convert(r);
    // Freed only after Convert has copied everything out of it.
    freeReplyObject(r);
    return out;
  }

  // One command; an error reply becomes an Error with the server's text.
  Result<Reply> Command(std::span<const std::string_view> args) {
    Append(args);
    auto r = Read();
    // An error reply leaves the connection in step, so it is not marked broken and stays poolable.
    if (r && r->type == Reply::Type::kError) return Fail(r->str);
    return r;
  }

 private:
  Conn(redisContext* ctx, milliseconds timeout) : ctx_(ctx), timeout_(timeout) {}

  // Marks the connection broken on every path, so Release drops it. errno is saved first because
  // later calls may overwrite it.
  Error IoError() {
    const int saved = errno;
    broken_ = true;
    // An I/O error with EAGAIN is the socket time-out from SetTimeout; it sets timed_out_ so With
    // does not retry a command that may have run.
    if (ctx_->err == REDIS_ERR_IO && (saved == EAGAIN || saved == EWOULDBLOCK)) {
      timed_out_ = true;
      return Error("redis: i/o timeout");
    }
    if (ctx_->err == REDIS_ERR_EOF) return Error("redis: server closed the connection");
    if (ctx_->err == 0) return Error("redis: connection failed");
    return Error(std::string("redis: ") + ctx_->errstr);
  }

  redisContext* ctx_;
  // The reply bound now set on the socket; Run raises it for a blocking command and restores it.
  milliseconds timeout_;
  bool broken_ = false;
  bool timed_out_ = false;
  std::chrono::steady_clock::time_point used_{};  // never: a new connection is looked at
};

// The views point into args, which must outlive them.
std::vector<std::string_view> Views(const std::vector<std::string>& args) {
  return std::vector<std::string_view>(args.begin(), args.end());
}

// A decimal count of milliseconds, e.g. 1500 ms gives "1500", as PX and PEXPIRE take.
std::string Millis(milliseconds d) { return std::to_string(d.count()); }

}  // namespace

// ---------------------------------------------------------------- Reply

Result<std::string> Reply::String() const {
  // Integer and array replies fall to the default case and are not converted to text.
  switch (type) {
    case Type::kString:
    case Type::kStatus:
      return str;
    case Type::kNil:
      return Fail(ErrNil());
    case Type::kError:
      return Fail(str);
    default:
      return Fail("redis: reply is not a string");
  }
}

Result<int64_t> Reply::Int() const {
  switch (type) {
    case Type::kInteger:
      return integer;
    case Type::kString: {
      int64_t v = 0;
      // Examples: "42" gives 42; "4x" stops early and "" fails to parse, so both are not integers.
      auto [end, ec] = std::from_chars(str.data(), str.data() + str.size(), v);
      if (ec != std::errc() || end != str.data() + str.size()) {
        return Fail("redis: reply is not an integer");
      }
      return v;
    }
    case Type::kNil:
      return Fail(ErrNil());
    case Type::kError:
      return Fail(str);
    default:
      return Fail("redis: reply is not an integer");
  }
}

// ---------------------------------------------------------------- Pipeline

void Pipeline::Do(std::initializer_list<std::string_view> args) {
  // Each view is copied into an owned string, so temporaries such as Millis(ttl) can end before
  // the pipeline is sent.
  commands_.emplace_back(args.begin(), args.end());
}

void Pipeline::Do(std::vector<std::string> args) { commands_.push_back(std::move(args)); }

void Pipeline::Set(std::string_view key, std::string_view value, milliseconds ttl) {
  // Zero or a negative ttl sends SET without PX, keeping the value without expiry.
  if (ttl.count() > 0) {
    Do({"SET", key, value, "PX", Millis(ttl)});
  } else {
    Do({"SET", key, value});
  }
}

void Pipeline::Del(std::string_view key) { Do({"DEL", key}); }

// The ttl is sent as it is; unlike Set, zero is not treated as no expiry.
void Pipeline::Expire(std::string_view key, milliseconds ttl) { Do({"PEXPIRE", key, Millis(ttl)}); }

// ---------------------------------------------------------------- Script

Script::Script(std::string source) : source_(std::move(source)) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_sha1 yields 20 bytes, so the hex form below is 40 lower-case characters, two per byte.
  EVP_Digest(source_.data(), source_.size(), md, &len, EVP_sha1(), nullptr);
  hash_.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hash_ += fmt::format("{:02x}", md[i]);
}

// ---------------------------------------------------------------- Pool

struct Pool::Impl {
  Options options;
  // Kept as a Result so a bad address is reported by every Acquire instead of by the constructor.
  Result<Address> address;
  int max_open = 0;

  std::mutex mu;  // guards idle and open
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;
  // Counts every connection that exists: idle, leased or being dialled; it never exceeds max_open.
  int open = 0;

  struct Lease {
    std::unique_ptr<Conn> conn;
    bool from_idle = false;
  };

  // Returns an idle connection that passes Alive, or dials a new one into a reserved slot, failing
  // when the pool stays full until the deadline.
  Result<Lease> Acquire() {
    if (!address) return Fail(address.error());
    // One deadline for the whole call, so dropping dead idle connections and waiting again cannot
    // extend it.
    const auto deadline =
        std::chrono::steady_clock::now() + options.command_timeout + std::chrono::seconds(1);
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::unique_lock lock(mu);
        for (;;) {
          // The most recently returned connection is taken first, so it is likeliest to be alive
          // and to skip Alive's peek.
          if (!idle.empty()) {
            c = std::move(idle.back());
            idle.pop_back();
            break;
          }
          if (open < max_open) {
            // Reserves the slot before dialling outside the lock, so concurrent callers cannot
            // exceed max_open.
            ++open;
            break;
          }
          // After a time-out the state is checked again, since a release may have landed just as
          // the wait ended; a spurious wake-up just loops.
          if (cv.wait_until(lock, deadline) == std::cv_status::timeout && idle.empty() &&
              open >= max_open) {
            return Fail("redis: connection pool timeout");
          }
        }
      }
      // Outside the lock: the others need not wait on this one's look at its
      // connection or its dial.
      if (c) {
        if (c->Alive()) return Lease{std::move(c), true};
        c.reset();
        std::lock_guard lock(mu);
        // Frees the dead connection's slot; the next pass of the loop can then dial into it.
        --open;
        continue;
      }
      auto dialled = Conn::Dial(options, *address);
      if (!dialled) {
        {
          std::lock_guard lock(mu);
          --open;
        }
        // Wakes one waiter, which can now take the slot this failed dial gave back.
        cv.notify_one();
        return Fail(dialled.error());
      }
      return Lease{std::move(*dialled), false};
    }
  }

  // A broken connection is destroyed and its slot freed; a sound one is stamped with Used and put
  // back for reuse. Either way one waiter is woken.
  void Release(std::unique_ptr<Conn> c) {
    if (c->broken()) {
      c.reset();
      std::lock_guard lock(mu);
      --open;
    } else {
      c->Used();
      std::lock_guard lock(mu);
      idle.push_back(std::move(c));
    }
    cv.notify_one();
  }

  // Runs fn on a pooled connection. A connection that had been idle and
  // fails on the wire without a time-out most likely died before the command
  // reached the server, so fn is tried once more on a fresh connection.
  template <class T>
  Result<T> With(const std::function<Result<T>(Conn&)>& fn) {
    // At most two attempts: the second happens only for a wire failure on a connection taken from
    // idle that was not a time-out.
    for (int attempt = 0;; ++attempt) {
      auto lease = Acquire();
      if (!lease) return Fail(lease.error());
      Result<T> r = fn(*lease->conn);
      // A fresh dial is never retried, and neither is an error reply, since neither marks a pooled
      // connection as dead.
      const bool retry = lease->conn->broken() && !lease->conn->timed_out() && lease->from_idle;
      Release(std::move(lease->conn));
      if (!retry || attempt > 0) return r;
    }
  }

  // With block above zero the socket bound becomes command time-out plus block, e.g. 300 ms plus 2
  // s gives 2300 ms, and it is restored afterwards.
  Result<Reply> Run(std::span<const std::string_view> args, milliseconds block) {
    return With<Reply>([&](Conn& c) -> Result<Reply> {
      const milliseconds normal = c.timeout();
      if (block.count() > 0) {
        if (Error e = c.SetTimeout(normal + block)) return Fail(e);
      }
      auto r = c.Command(args);
      // A broken connection is dropped by Release, so its time-out is not restored.
      if (block.count() > 0 && !c.broken()) {
        if (Error e = c.SetTimeout(normal)) return Fail(e);
      }
      return r;
    });
  }
};

Pool::Pool(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->address = ParseAddress(options.address);
  // pool_size 0 or less gives ten per processor, e.g. 80 on eight; if hardware_concurrency reports
  // 0 it counts as 1, giving 10.
  impl_->max_open = options.pool_size > 0
                        ? options.pool_size
                        : 10 * std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  impl_->options = std::move(options);
}

Pool::~Pool() = default;

const Options& Pool::options() const { return impl_->options; }

Result<Reply> Pool::Do(std::initializer_list<std::string_view> args) {
  // The span views the initializer list in place; the list lives until Run returns.
  return impl_->Run(std::span(args.begin(), args.size()), milliseconds(0));
}

Result<Reply> Pool::Do(const std::vector<std::string>& args) {
  const auto views = Views(args);
  return impl_->Run(views, milliseconds(0));
}

Result<Reply> Pool::DoBlocking(milliseconds block, const std::vector<std::string>& args) {
  const auto views = Views(args);
  return impl_->Run(views, block);
}

Result<std::string> Pool::Ping() {
  auto r = Do({"PING"});
  if (!r) return Fail(r.error());
  return r->String();
}

Result<std::string> Pool::Get(std::string_view key) {
  auto r = Do({"GET", key});
  if (!r) return Fail(r.error());
  return r->String();
}

Error Pool::Set(std::string_view key, std::string_view value, milliseconds ttl) {
  // The Millis temporary lives to the end of the full expression, so its view stays valid while Do
  // runs.
  auto r = ttl.count() > 0 ? Do({"SET", key, value, "PX", Millis(ttl)}) : Do({"SET", key, value});
  return r ? Error() : r.error();
}

Result<int64_t> Pool::Del(std::string_view key) {
  auto r = Do({"DEL", key});
  if (!r) return Fail(r.error());
  return r->Int();
}

Result<bool> Pool::Expire(std::string_view key, milliseconds ttl) {
  auto r = Do({"PEXPIRE", key, Millis(ttl)});
  if (!r) return Fail(r.error());
  auto n = r->Int();
  if (!n) return Fail(n.error());
  // PEXPIRE answers 1 when the key exists and 0 when it does not.
  return *n == 1;
}

Result<std::optional<milliseconds>> Pool::TTL(std::string_view key) {
  auto r = Do({"PTTL", key});
  if (!r) return Fail(r.error());
  auto n = r->Int();
  if (!n) return Fail(n.error());
  // PTTL answers -2 for a missing key and -1 for a key without expiry.
  if (*n == -2) return Fail(ErrNil());
  if (*n < 0) return std::optional<milliseconds>();
  return std::optional<milliseconds>(milliseconds(*n));
}

Result<Reply> Pool::Eval(const Script& script, const std::vector<std::string>& keys,
                         const std::vector<std::string>& args) {
  // numkeys is a local of each call, so the view pushed for it stays valid until Run returns.
  auto build = [&](std::string_view verb, std::string_view body) {
    std::vector<std::string_view> argv;
    argv.reserve(3 + keys.size() + args.size());
    const std::string numkeys = std::to_string(keys.size());
    argv.push_back(verb);
    argv.push_back(body);
    argv.push_back(numkeys);
    for (const auto& k : keys) argv.push_back(k);
    for (const auto& a : args) argv.push_back(a);
    return impl_->Run(argv, milliseconds(0));
  };
  auto r = build("EVALSHA", script.Hash());
  // Only a NOSCRIPT error falls back to EVAL, which also loads the script, so later EVALSHA calls
  // find it; any other error, including one the script raised, is returned unchanged.
  if (!r && r.error().Message().starts_with("NOSCRIPT")) return build("EVAL", script.Source());
  return r;
}

Result<std::vector<Reply>> Pool::Pipelined(const Pipeline& pipeline) {
  // An empty pipeline returns at once and leases no connection.
  if (pipeline.Commands().empty()) return std::vector<Reply>();
  return impl_->With<std::vector<Reply>>([&](Conn& c) -> Result<std::vector<Reply>> {
    for (const auto& cmd : pipeline.Commands()) {
      const auto views = Views(cmd);
      // All commands are buffered first, so the first Read sends them together in one round trip.
      c.Append(views);
    }
    std::vector<Reply> out;
    out.reserve(pipeline.Commands().size());
    for (size_t i = 0; i < pipeline.Commands().size(); ++i) {
      // Read rather than Command, so an error reply stays in the result as a kError Reply. A wire
      // failure fails the whole call, and With may send all commands again once.
      auto r = c.Read();
      if (!r) return Fail(r.error());
      out.push_back(*std::move(r));
    }
    return out;
  });
}

Result<std::vector<Reply>> Pool::TxPipelined(const std::function<Error(Pipeline&)>& prepare) {
  Pipeline p;
  if (Error e = prepare(p)) return Fail(e);
  // Nothing queued: no MULTI/EXEC pair is sent.
  if (p.Commands().empty()) return std::vector<Reply>();
  return impl_->With<std::vector<Reply>>([&](Conn& c) -> Result<std::vector<Reply>> {
    static constexpr std::string_view kMulti[] = {"MULTI"};
    static constexpr std::string_view kExec[] = {"EXEC"};
    c.Append(kMulti);
    for (const auto& cmd : p.Commands()) {
      const auto views = Views(cmd);
      c.Append(views);
    }
    c.Append(kExec);
    // Every reply is read, even after an error, so the connection stays in step.
    for (size_t i = 0; i < p.Commands().size() + 1; ++i) {
      auto r = c.Read();
      if (!r) return Fail(r.error());
    }
    // After MULTI's reply and one reply per queued command comes EXEC's reply, e.g. the fifth
    // reply read for three queued commands.
    auto exec = c.Read();
    if (!exec) return Fail(exec.error());
    // A command refused at queue time makes EXEC answer EXECABORT, returned here as the error.
    if (exec->type == Reply::Type::kError) return Fail(exec->str);
    // A nil or any other non-array EXEC reply means the transaction did not run.
    if (exec->type != Reply::Type::kArray) return Fail("redis: transaction aborted");
    for (const auto& e : exec->elements) {
      // The first element that failed at run time becomes the whole result, though the other
      // commands did run.
      if (e.type == Reply::Type::kError) return Fail(e.str);
    }
    return std::move(exec->elements);
  });
}

}  // namespace platform::redis
