/*
 * Keeps a process-wide registry of MQTT clients and runs each one on two detached threads. One
 * thread retries the first connection until the library accepts it. The other drains the client's
 * event queue. The library's connected, connection-lost and message callbacks only push Events
 * onto that queue. The event loop then renews subscriptions and publishes the hello on each
 * connection, clears subscription states on loss, and passes messages on subscribed topics to the
 * handler one at a time. A failed subscription starts, once per process, a background thread that
 * resubscribes failed clients every five seconds; it reads registry slots without the mutex
 * through an atomic count.
 */
#include "record/system/middleware/mqtt/mqtt.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <mqtt/async_client.h>

#include "platform/log/log.h"
#include "platform/mqtt/log_body.h"
#include "platform/mqtt/mqtt.h"
#include "platform/mqtt/queue.h"
#include "record/system/tools/random.h"
#include "record/system/utils/log/log.h"

namespace record::system::middleware::mqtt {

namespace flog = utils::log;     // the framework's functions, with the caller suffix
namespace dlog = platform::log;  // lines written to the logger directly
using ::platform::mqtt::LogBody;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTag = "[MIDDLEWARE-MQTT]";
// Registry capacity: newClient refuses a client once count has reached it.
constexpr int kMaxClients = 32;
// Characters for the 8-character random id suffix; name "full" gives "full_" followed by 8 of
// these 36 characters.
constexpr std::string_view kIDAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
// The same QoS serves subscriptions, the hello and the will.
constexpr int kQos = 1;
constexpr auto kResubscribeEvery = 5s;
// How long a subscription or the hello may take before it counts as failed.
constexpr auto kTokenWait = 10s;

// Wall-clock seconds since the Unix epoch, stored as connect_at on each connection.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsTLS(std::string_view broker) {
  for (std::string_view scheme : {"ssl://", "mqtts://", "tls://", "tcps://", "wss://"}) {
    if (broker.starts_with(scheme)) return true;
  }
  return false;
}

// The CA file must hold at least one PEM certificate.
platform::Error CheckCA(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  // The errno text ends the error, e.g. "open <path>: No such file or directory" for a missing
  // file.
  if (f == nullptr) return platform::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  // Only the first PEM certificate is read, and one is enough to pass; the file is closed before
  // the result is checked.
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return platform::Error("certPool.AppendCertsFromPEM failed");
  X509_free(cert);
  return {};
}

// The first TLS broker in the list ends the loop, so the CA file is checked at most once. A list
// of plain brokers passes even with an empty or unreadable CAFile.
platform::Error CheckTLS(const ClientOptions& o) {
  for (const std::string& broker : o.Brokers) {
    if (!IsTLS(broker)) continue;
    if (o.TLS.CAFile.empty()) {
      return platform::Error(
          fmt::format("broker {} uses TLS but no CA certificate is set", broker));
    }
    return CheckCA(o.TLS.CAFile);
  }
  return {};
}

// What the MQTT library told us, handed from its callback threads to the
// client's own: blocking inside a library callback deadlocks it.
struct Event {
  // kConnected and kLost carry at most a cause; kMessage carries the message and its QoS.
  enum class Kind { kConnected, kLost, kMessage };
  Kind kind = Kind::kMessage;
  std::string cause;
  Message message;
  int qos = 0;
};

}  // namespace

// Per-client state reached from library callbacks, the event loop, the connect thread and the
// resubscribe thread through captured raw pointers. Those pointers remain valid only because
// clients are never destroyed.
struct Client::Impl {
  explicit Impl(const std::string& client_name) : events("mqtt client " + client_name) {}

  std::string id;
  std::string name;
  ClientOptions opts;
  MsgHandler handler;
  std::any opaque;  // handed to the handler; nothing sets it
  std::optional<Message> hello;
  std::optional<Message> will;

  std::shared_ptr<::mqtt::async_client> conn;
  ::mqtt::connect_options connect_opts;

  // Atomic because accessors on other threads read these while the event loop writes them.
  std::atomic<int64_t> connect_at{0};
  std::atomic<uint8_t> state{0};            // 1 connected
  // While the client is connected, 0 makes the resubscribe thread run another pass for it.
  std::atomic<uint8_t> subscribe_state{0};  // 1 when the last pass had no failure

  // Also guards subs and each Topic's State, which subscribed and Subscriptions read.
  mutable std::mutex sub_mu;  // one subscription pass at a time
  std::vector<Topic> subs;

  // Filled by the library's callbacks, which must never wait.
  platform::mqtt::InboundQueue<Event> events;
};

namespace {

// Slots 0 to count-1 are filled in creation order and never emptied.
struct Registry {
  std::mutex mu;  // guards the slots and ids
  std::array<Client*, kMaxClients> clients{};
  // Parallel to clients; used only to reject a generated id that is already taken.
  std::array<std::string, kMaxClients> ids;
  // Published after the slot it covers is filled, so readers without the
  // mutex only see complete clients.
  std::atomic<int> count{0};
  std::atomic<Client*> default_client{nullptr};
  std::once_flag resubscribe_once;
};

Registry& registry() {
  // Never destroyed, so detached threads can still reach it at process exit.
  static auto* r = new Registry();
  return *r;
}

void startResubscribe();

// Subscribes each filter in turn, waiting up to kTokenWait for each, and records a State per
// topic. subscribe_state starts at 1 and drops to 0 on any failure, which also starts the
// resubscribe thread. On a disconnected client it returns at once with subscribe_state still at 1.
// Holding sub_mu for the whole pass keeps the event loop and the resubscribe thread from
// overlapping.
void subscribe(Client::Impl& c) {
  std::lock_guard lock(c.sub_mu);
  c.subscribe_state = 1;
  if (!c.conn || !c.conn->is_connected()) return;
  for (Topic& t : c.subs) {
    platform::Error err;
    try {
      auto tok = c.conn->subscribe(t.Filter, kQos);
      if (!tok->wait_for(kTokenWait)) {
        err = platform::Error("subscribe time out");
      } else {
        // The broker refuses a filter with a granted QoS of 0x80.
        const ::mqtt::subscribe_response rsp = tok->get_subscribe_response();
        // Any code of 0x80 or above fails the filter; a granted QoS of 1 (0x01) passes.
        for (auto rc : rsp.get_reason_codes()) {
          if (static_cast<int>(rc) >= 0x80) {
            err = platform::Error(
                fmt::format("subscription refused, reason code {}", static_cast<int>(rc)));
          }
        }
      }
    } catch (const ::mqtt::exception& e) {
      err = platform::Error(e.what());
    }
    if (err) {
      dlog::Warnf("{} client {} subscribe topic {} failed, {}", kTag, c.name, t.Filter, err);
      t.State = 0;
      c.subscribe_state = 0;
      // call_once inside makes repeated failures start only one thread.
      startResubscribe();
    } else {
      t.State = 1;
    }
  }
}

// Runs on the event loop after every connection, including the library's reconnects. It records
// the time and state, renews subscriptions, then publishes the hello. A hello failure is only
// logged.
void onConnect(Client::Impl& c) {
  c.connect_at = UnixNow();
  c.state = 1;
  subscribe(c);
  if (!c.hello) return;
  const Message& h = *c.hello;
  try {
    auto tok = c.conn->publish(h.Topic, h.Body.data(), h.Body.size(), kQos, h.Retained);
    if (!tok->wait_for(kTokenWait)) {
      dlog::Warnf("{} client {} publish hello message(topic:{}) failed, {}", kTag, c.name, h.Topic,
                  "publish time out");
    }
  } catch (const ::mqtt::exception& e) {
    dlog::Warnf("{} client {} publish hello message(topic:{}) failed, {}", kTag, c.name, h.Topic,
                e.what());
  }
}

// Resets every topic so Subscriptions reports none as subscribed until the next successful pass.
void onDisconnect(Client::Impl& c) {
  c.state = 0;
  c.subscribe_state = 0;
  {
    std::lock_guard lock(c.sub_mu);
    for (Topic& t : c.subs) t.State = 0;
  }
  startResubscribe();
}

// Holds sub_mu so a concurrent subscription pass cannot change subs during the scan.
bool subscribed(const Client::Impl& c, std::string_view topic) {
  std::lock_guard lock(c.sub_mu);
  for (const Topic& t : c.subs) {
    if (platform::mqtt::TopicMatches(t.Filter, topic)) return true;
  }
  return false;
}

// Drops messages that no current filter covers, with a warning. Others go to the handler with
// opaque; a non-zero RetCode is logged and the message is not retried. Bodies are logged only
// through LogBody.
void onMessage(Client::Impl& c, const Event& ev) {
  const Message& m = ev.message;
  if (!subscribed(c, m.Topic)) {
    flog::Warnf("{} receive unknown message, topic:{}, message:{}, qos:{}", kTag, m.Topic,
                LogBody(m.Body), ev.qos);
    return;
  }
  flog::Debugf("{} client {} receive message, topic: {}, message:{}", kTag, c.name, m.Topic,
               LogBody(m.Body));
  if (!c.handler) {
    dlog::Debugf("{} client {} message handler is nil", kTag, c.name);
    return;
  }
  if (RetCode ret = c.handler(m, c.opaque); ret != 0) {
    dlog::Warnf("{} client {} process return code {}, topic:{}, body:{}", kTag, c.name, ret,
                m.Topic, LogBody(m.Body));
  }
}

// The client's own task: the library's events, one at a time, in order.
void eventLoop(Client::Impl& c) {
  // Returns only when Pop yields nothing. Events run strictly in queue order, so a slow handler
  // also delays connection events.
  for (;;) {
    std::optional<Event> next = c.events.Pop();
    if (!next) return;
    const Event& ev = *next;
    switch (ev.kind) {
      case Event::Kind::kConnected:
        flog::Infof("{} client {} is connected", kTag, c.name);
        onConnect(c);
        break;
      case Event::Kind::kLost:
        if (!ev.cause.empty()) flog::Infof("{} handler broker lost have error: {}", kTag, ev.cause);
        flog::Infof("{} client {} is disconnect", kTag, c.name);
        onDisconnect(c);
        if (c.opts.AutoReconnect) flog::Infof("{} client {} is reconnecting", kTag, c.name);
        break;
      case Event::Kind::kMessage:
        onMessage(c, ev);
        break;
    }
  }
}

std::string joinBrokers(const ClientOptions& o) {
  return fmt::format("{}", fmt::join(o.Brokers, "; "));
}

// The first connection; the library keeps the later ones.
void connect(Client::Impl& c) {
  dlog::Infof("{} client {} connect broker now", kTag, c.name);
  for (;;) {
    flog::Infof("{} broker {} will be connection attempt", kTag, joinBrokers(c.opts));
    platform::Error err;
    try {
      auto tok = c.conn->connect(c.connect_opts);
      if (tok->wait_for(c.opts.ConnectTimeout + 5s)) return;
      err = platform::Error("connect time out");
    } catch (const ::mqtt::exception& e) {
      err = platform::Error(e.what());
    }
    dlog::Errorf("{} client {} connect broker {} failed, {}", kTag, c.name, joinBrokers(c.opts),
                 err);
    std::this_thread::sleep_for(c.opts.ConnectRetryInterval);
  }
}

// The thread it starts never ends. Every 5s it reads the published count and resubscribes each
// connected client whose last pass failed.
void startResubscribe() {
  std::call_once(registry().resubscribe_once, [] {
    std::thread([] {
      Registry& r = registry();
      for (;;) {
        std::this_thread::sleep_for(kResubscribeEvery);
        // Acquire pairs with the release store in newClient, so every slot below n is fully
        // written.
        const int n = r.count.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i) {
          Client::Impl& c = r.clients[i]->impl();
          if (c.state == 1 && c.subscribe_state != 1) subscribe(c);
        }
      }
    }).detach();
  });
}

::mqtt::connect_options libraryOptions(const ClientOptions& o) {
  ::mqtt::connect_options out;
  // Matches the version passed to create_options in newClient.
  out.set_mqtt_version(MQTTVERSION_3_1_1);
  out.set_clean_session(o.CleanSession);
  out.set_keep_alive_interval(o.KeepAlive);
  out.set_connect_timeout(o.ConnectTimeout);
  out.set_user_name(o.Username);
  out.set_password(o.Password);
  // The retry delay starts at 1s and is capped at MaxReconnectInterval.
  if (o.AutoReconnect) out.set_automatic_reconnect(1s, o.MaxReconnectInterval);
  // With one broker, the server URI given to the async_client is used; with several, the library
  // gets the whole list.
  if (o.Brokers.size() > 1) out.set_servers(::mqtt::string_collection::create(o.Brokers));
  if (o.Will) {
    const Message& w = *o.Will;
    out.set_will(::mqtt::will_options(w.Topic, w.Body.data(), w.Body.size(), kQos, w.Retained));
  }
  // SSL options are set whenever a CA file is given, even if every broker is plain TCP.
  if (!o.TLS.CAFile.empty()) {
    ::mqtt::ssl_options ssl;
    ssl.set_trust_store(o.TLS.CAFile);
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);  // the certificate must name the broker's host
    ssl.set_error_handler([](const std::string& msg) { dlog::Errorf("{} tls: {}", kTag, msg); });
    out.set_ssl(std::move(ssl));
  }
  return out;
}

// Holds the registry mutex from the capacity check to slot publication, so concurrent calls get
// distinct slots and ids. Every failure returns before a slot is written, leaving the registry
// unchanged, and the unique_ptr frees the partial client.
platform::Result<Client*> newClient(std::string_view name, MsgHandler handler,
                                    OptsSetHandler set_opts, std::optional<Message> will,
                                    std::optional<Message> hello, std::vector<Topic> subs) {
  if (name.empty()) return platform::Fail("client name is empty");
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const int n = r.count.load();
  if (n >= kMaxClients) {
    return platform::Fail(fmt::format("he client has reached the max {}", kMaxClients));
  }
  std::string id;
  // Redraws until the id differs from all n registered ids.
  do {
    id = fmt::format("{}_{}", name, tools::RandomString(8, kIDAlphabet));
  } while (std::find(r.ids.begin(), r.ids.begin() + n, id) != r.ids.begin() + n);

  if (!handler) flog::Warnf("{} client {} message process handler is empty", kTag, name);
  auto c = std::make_unique<Client::Impl>(std::string(name));
  c->id = id;
  c->name = std::string(name);
  c->handler = std::move(handler);
  // set_opts runs after this and the will are set, so it sees them and may overwrite them. The
  // broker and TLS checks below use its result.
  c->opts.ClientID = id;
  if (will) {
    c->will = will;
    c->opts.Will = std::move(will);
  } else {
    flog::Warnf("{} client {} will message is empty", kTag, name);
  }
  if (hello) {
    c->hello = std::move(hello);
  } else {
    flog::Warnf("{} client {} hello message is empty", kTag, name);
  }
  if (subs.empty()) dlog::Warnf("{} client {} subscribe topic is empty", kTag, name);
  c->subs = std::move(subs);
  if (set_opts) c->opts = set_opts(c->opts);

  if (c->opts.Brokers.empty()) return platform::Fail("client broker is empty");
  if (platform::Error err = CheckTLS(c->opts)) return platform::Fail(err);
  platform::mqtt::InstallLibraryLog();
  try {
    // The first broker becomes the client's server URI; libraryOptions adds the full list when
    // there are several.
    c->conn =
        std::make_shared<::mqtt::async_client>(c->opts.Brokers.front(), c->opts.ClientID,
                                               ::mqtt::create_options(MQTTVERSION_3_1_1), nullptr);
    c->connect_opts = libraryOptions(c->opts);
  } catch (const ::mqtt::exception& e) {
    return platform::Fail(e.what());
  }
  Client::Impl* cp = c.get();
  // Callbacks only enqueue. Connected and lost events use PushAlways, while messages use Push with
  // a byte size for the queue's bound.
  c->conn->set_connected_handler([cp](const std::string&) {
    cp->events.PushAlways({Event::Kind::kConnected, {}, {}, 0});
  });
  c->conn->set_connection_lost_handler([cp](const std::string& cause) {
    cp->events.PushAlways({Event::Kind::kLost, cause, {}, 0});
  });
  c->conn->set_message_callback([cp](::mqtt::const_message_ptr m) {
    Event ev{Event::Kind::kMessage,
             {},
             {m->get_topic(), m->get_payload_str(), m->is_retained()},
             m->get_qos()};
    // Topic plus body length, e.g. topic "p/cmd" (5) and body "{}" (2) count as 7 bytes.
    const size_t bytes = ev.message.Topic.size() + ev.message.Body.size();
    cp->events.Push(std::move(ev), bytes);
  });

  // Never destroyed: clients live until the process ends.
  auto* client = new Client(std::move(c));
  r.ids[n] = id;
  r.clients[n] = client;
  r.count.store(n + 1, std::memory_order_release);
  Client* none = nullptr;
  // Succeeds only while no default is set, so the first client ever registered stays the default.
  r.default_client.compare_exchange_strong(none, client);

  // Both threads are detached and run for the life of the process.
  std::thread([cp] { eventLoop(*cp); }).detach();
  std::thread([cp] { connect(*cp); }).detach();
  return client;
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const std::string& Client::ID() const { return impl_->id; }
const std::string& Client::Name() const { return impl_->name; }
std::string Client::Broker() const { return joinBrokers(impl_->opts); }
bool Client::Connected() const { return impl_->state == 1; }
int64_t Client::ConnectedAt() const { return impl_->connect_at; }

// Returns a copy taken under sub_mu, so it never shows a pass half applied to one Topic.
std::vector<Topic> Client::Subscriptions() const {
  std::lock_guard lock(impl_->sub_mu);
  return impl_->subs;
}

// Wraps newClient, logging its error and returning nullptr on failure.
Client* NewClient(std::string_view name, MsgHandler handler, OptsSetHandler set_opts,
                  std::optional<Message> will, std::optional<Message> hello,
                  std::vector<Topic> subscriptions) {
  auto client = newClient(name, std::move(handler), std::move(set_opts), std::move(will),
                          std::move(hello), std::move(subscriptions));
  if (!client) {
    flog::Errorf("{} create new client {} failed, {}", kTag, name, client.error());
    return nullptr;
  }
  return *client;
}

Client* DefaultClient() { return registry().default_client.load(); }

}  // namespace record::system::middleware::mqtt
