/*
 * Joins the process to an MQTT broker through bus clients that share one outgoing queue and one
 * table of request ids. For each client, the library's callbacks only push events into a bounded
 * queue. A router thread takes those events in order: it handles connects and losses under the
 * client's lock, hands replies to waiting requests through deliver, and queues other messages for
 * a worker thread that calls the handler. publishMessage appends to the shared deque, and each
 * connected client's publisher thread takes from it. sendSync allocates a sequence id and reply
 * queue, publishes, waits, then releases the id. stop must wake every waiter before it joins the
 * threads.
 */
#include "adapter/lib/mqtt/mqtt.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "platform/log/log.h"
#include "platform/mqtt/log_body.h"
#include "platform/mqtt/mqtt.h"
#include "platform/mqtt/queue.h"
#include "platform/text.h"
#include "tools/json/json.h"

namespace adapter::lib::mqtt {

namespace log = platform::log;
using platform::Error;
using platform::mqtt::LogBody;

namespace {

// Used for every subscribe, publish, hello and will, so delivery is at least once.
constexpr int kQos = 1;
// deliver refuses an eleventh waiting reply for a request rather than block the router.
constexpr size_t kReplyQueueCapacity = 10;
// With kQueueFullWait, a full queue is retried 100 times 10 ms apart, about 1 s, before the
// message is dropped.
constexpr int kPublishTries = 100;
constexpr auto kQueueFullWait = std::chrono::milliseconds(10);
// The largest length an MQTT string's two-byte length prefix can express.
constexpr size_t kMaxTopicBytes = 65535;
// Messages the MQTT library may hold when the link drops between the
// publisher's check and its publish; they go out after the reconnection.
constexpr int kMaxLibraryBuffered = 1000;
constexpr auto kKeepAlive = std::chrono::seconds(30);
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// Default limit for waitToken. connect waits kConnectTimeout plus 5 s instead, longer than the
// limit it sets in the options.
constexpr auto kTokenWait = std::chrono::seconds(30);
// Back-off bounds of the library's automatic reconnect, which takes over after a first connection
// succeeds.
constexpr auto kMinRetry = std::chrono::seconds(1);
constexpr auto kMaxRetry = std::chrono::minutes(10);

// The replies of one waiting request.
struct ReplyQueue {
  // expect is the primitive a reply must carry for deliver to accept it.
  explicit ReplyQueue(std::string primitive) : expect(std::move(primitive)) {}
  const std::string expect;
  std::mutex mu;  // guards replies and closed
  std::condition_variable cv;
  std::deque<ResMsg> replies;
  // Set by release or stop, or from the start when allocate runs on a stopping bus. sendSync then
  // fails at once unless a reply is already queued.
  bool closed = false;
};

// What the MQTT library told us, handed from its callback thread to ours.
struct Event {
  // Connected and lost events carry an empty topic and payload and QoS 0.
  enum class Kind { kConnected, kLost, kMessage };
  Kind kind = Kind::kMessage;
  std::string topic;
  std::string payload;
  int qos = 0;
};

// Seconds since the Unix epoch, stored in connectAt on each connection.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One bus client and its threads: the router takes the MQTT library's events
// in order, the worker runs the handler, the publisher drains the shared
// queue while connected, the repair loop renews failed subscriptions and
// the retry loop makes the first connection.
struct Client {
  // events and work take the same limits, so a message can be dropped at either stage.
  Client(const std::string& client_id, const platform::mqtt::QueueLimits& limits)
      : id(client_id),
        events("mqtt client " + client_id, limits),
        work("mqtt client " + client_id + " handler", limits) {}

  std::string id;
  std::string broker;   // tcp://host:port
  std::string address;  // host:port, for log lines
  ::mqtt::connect_options opts;
  std::string opts_text;  // the options without the password
  MqMsgHandler recvHandler;
  // Shared with the caller's Config. onConnect, onLost and repairLoop write each record's state.
  std::vector<std::shared_ptr<Topic>> topics;
  // Published and waited for one by one on every connection, before publishing is set.
  std::vector<Message> hello;

  std::mutex mutex;  // the client's lock: on-connect, connection-lost, repair passes
  // Written by the router and repair threads under mutex, and read without it by the publisher.
  std::atomic<mqttState> state{kStateDown};
  std::atomic<mqttState> subscribeState{kStateDown};
  std::atomic<int64_t> connectAt{0};
  // Set once the on-connect steps are done (hellos out): only then does the
  // publisher take messages off the queue.
  std::atomic<bool> publishing{false};

  std::mutex conn_mu;  // guards conn
  // Replaced by each connect attempt. Conn hands out a shared copy, so a caller keeps its client
  // alive even if a later attempt swaps conn.
  std::shared_ptr<::mqtt::async_client> conn;

  // Filled by the library's callbacks, which must never wait.
  platform::mqtt::InboundQueue<Event> events;
  platform::mqtt::InboundQueue<std::pair<topic::Value, std::string>> work;

  // These flags keep each client to one publisher thread and one repair thread, however often it
  // reconnects.
  bool publisher_started = false;  // under mutex
  bool repair_started = false;     // under mutex
  std::thread router, worker, publisher, repair, retry;

  std::shared_ptr<::mqtt::async_client> Conn() {
    std::lock_guard lk(conn_mu);
    return conn;
  }
  // True when any subscribed filter matches t under MQTT wildcard rules.
  bool Subscribed(std::string_view t) const {
    for (const auto& s : topics) {
      if (platform::mqtt::TopicMatches(s->Filter, t)) return true;
    }
    return false;
  }
};

}  // namespace

struct Bus::Impl {
  // Fills the free ids "1" to "N". With the default 512 that is "1".."512". A count of zero or
  // less leaves the list empty, and every request fails with "seq id has empty".
  explicit Impl(Options o) : options(std::move(o)) {
    for (int i = 1; i <= options.sequence_ids; ++i) seqIDQueue.push_back(std::to_string(i));
  }

  Options options;        // user_name and password under account_mu
  std::mutex account_mu;  // guards options' user_name and password

  std::atomic<bool> stopping{false};
  std::mutex stop_mu;  // guards the stop wait
  std::condition_variable stop_cv;
  // Counts sendSync calls between allocate and release, so stop can wait for them to leave.
  std::atomic<int> active_requests{0};

  std::shared_mutex rwMutex;  // guards clientList
  std::map<std::string, std::shared_ptr<Client>, std::less<>> clientList;

  std::mutex queue_mu;  // guards queue
  std::condition_variable queue_cv;
  // Shared by all clients: whichever publisher wakes first takes the front message.
  std::deque<Message> queue;

  std::shared_mutex seq_mu;  // guards seqIDQueue and seqChan
  std::deque<std::string> seqIDQueue;
  // Every id is either free in seqIDQueue or in use in seqChan, never both. allocate moves it one
  // way and release the other.
  std::map<std::string, std::shared_ptr<ReplyQueue>, std::less<>> seqChan;

  // False when the bus stops during the sleep.
  bool sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lk(stop_mu);
    // wait_for with a predicate returns the predicate's value. sleepFor(5s) therefore returns true
    // after 5 s, or false as soon as stop sets stopping and notifies.
    return !stop_cv.wait_for(lk, d, [&] { return stopping.load(); });
  }

  // Waits in short steps so that a stopping bus is not held up; throws the
  // library's error for a failed action.
  bool waitToken(const ::mqtt::token_ptr& tok, std::chrono::milliseconds limit = kTokenWait) {
    // Checking stopping every 100 ms lets stop end a wait within about that time. Returns false on
    // timeout or stop.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stopping) {
      if (tok->wait_for(std::chrono::milliseconds(100))) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
  }

  // The predicate variables of the publishers change outside queue_mu; the
  // empty critical section orders the change before any waiter's check.
  void wakePublishers() {
    { std::lock_guard lk(queue_mu); }
    queue_cv.notify_all();
  }

  // Returns an empty Error on success.
  Error subscribe(::mqtt::async_client& cli, const std::string& filter) {
    try {
      auto tok = cli.subscribe(filter, kQos);
      if (!waitToken(tok)) return Error("subscribe time out");
      const ::mqtt::subscribe_response rsp = tok->get_subscribe_response();
      for (auto rc : rsp.get_reason_codes()) {
        // SUBACK codes of 0x80 and above mean the broker refused. 0x80 gives "subscription
        // refused, reason code 128".
        if (static_cast<int>(rc) >= 0x80) {
          return Error(fmt::format("subscription refused, reason code {}", static_cast<int>(rc)));
        }
      }
    } catch (const ::mqtt::exception& e) {
      return Error(e.what());
    }
    return {};
  }

  bool connect(Client& c);
  void retryConnect(Client& c);
  void onConnect(Client& c);
  void onLost(Client& c);
  void route(Client& c, Event& ev);
  void routerLoop(Client& c);
  void workerLoop(Client& c);
  void publisherLoop(Client& c);
  void repairLoop(Client& c);
  void publish(Client& c, const Message& m);

  RetCode publishMessage(Message msg);
  platform::Result<ResMsg> sendSync(topic::Value* value, std::string body,
                                    std::string_view reply_primitive);
  platform::Result<std::pair<std::string, std::shared_ptr<ReplyQueue>>> allocate(
      std::string_view expect);
  void release(const std::string& id);
  Error deliver(const std::string& id, const std::string& primitive, const std::string& payload);
  void stop();
};

// Builds a fresh library client for each attempt, wires its callbacks to the events queue,
// installs it as conn, and waits for the connection. Only on the first success does it start the
// repair thread.
bool Bus::Impl::connect(Client& c) {
  if (stopping) return false;
  std::shared_ptr<::mqtt::async_client> cli;
  try {
    ::mqtt::create_options create(MQTTVERSION_3_1_1);
    // The library buffers publishes made while disconnected, up to kMaxLibraryBuffered, instead of
    // failing them.
    create.set_send_while_disconnected(true, false);
    create.set_max_buffered_messages(kMaxLibraryBuffered);
    cli = std::make_shared<::mqtt::async_client>(c.broker, c.id, create, nullptr);
  } catch (const ::mqtt::exception& e) {
    log::Errorf("[PROTOCOL V3]v3客户端连接Broker失败, 地址:{}, error:{}", c.broker, e.what());
    return false;
  }
  // The library's callbacks only hand over: blocking in them deadlocks it.
  Client* cp = &c;
  cli->set_connected_handler([cp](const std::string&) {
    // Connection events use PushAlways. Messages use Push with their byte size, which counts
    // against the queue limits.
    cp->events.PushAlways(Event{Event::Kind::kConnected, {}, {}, 0});
  });
  cli->set_connection_lost_handler([cp](const std::string&) {
    cp->events.PushAlways(Event{Event::Kind::kLost, {}, {}, 0});
  });
  cli->set_message_callback([cp](::mqtt::const_message_ptr m) {
    Event ev{Event::Kind::kMessage, m->get_topic(), m->get_payload_str(), m->get_qos()};
    const size_t bytes = ev.topic.size() + ev.payload.size();
    cp->events.Push(std::move(ev), bytes);
  });
  std::shared_ptr<::mqtt::async_client> old;
  {
    std::lock_guard lk(c.conn_mu);
    // stop sets stopping before it reads conn. Rechecking here under conn_mu means stop either
    // sees this client or this attempt gives up.
    if (stopping) return false;
    old = std::exchange(c.conn, cli);
  }
  // Disabling the replaced client's callbacks keeps its stale events from reaching the router.
  if (old) old->disable_callbacks();  // an earlier attempt that never connected

  try {
    if (!waitToken(cli->connect(c.opts), kConnectTimeout + std::chrono::seconds(5))) {
      if (!stopping) {
        log::Errorf("[PROTOCOL V3]v3客户端连接Broker失败, 地址:{}, error:{}", c.broker,
                    "connect time out");
      }
      return false;
    }
  } catch (const ::mqtt::exception& e) {
    log::Errorf("[PROTOCOL V3]v3客户端连接Broker失败, 地址:{}, error:{}", c.broker, e.what());
    return false;
  }
  // Taken so the flag and thread are set once, against the publisher start in onConnect.
  std::lock_guard lk(c.mutex);
  if (!c.repair_started && !stopping) {
    c.repair_started = true;
    c.repair = std::thread([this, cp] { repairLoop(*cp); });
  }
  return true;
}

// Runs on its own thread only when the first connect fails. Tries again every
// options.connect_retry until one succeeds or the bus stops.
void Bus::Impl::retryConnect(Client& c) {
  while (!stopping) {
    if (connect(c)) return;
    if (stopping) return;
    log::Errorf("[DEVICE]连接MQTT服务({})失败,5秒后重试\n", c.address);
    if (!sleepFor(options.connect_retry)) return;
  }
}

// Runs on the router thread for each connected event. It holds the client's lock through
// subscriptions and hellos, so onLost and repair passes wait. subscribeState starts Up and drops
// to Down on any failed filter, which repairLoop then retries.
void Bus::Impl::onConnect(Client& c) {
  log::Infof("[PROTOCOL V3]v3客户端与Broker建立连接, client id:{}\n", c.id);
  std::lock_guard lk(c.mutex);
  c.connectAt = UnixNow();
  c.state = kStateUp;
  c.subscribeState = kStateUp;
  auto cli = c.Conn();
  for (const auto& t : c.topics) {
    log::Debugf("sub topic :{}", t->Filter);
    if (Error err = subscribe(*cli, t->Filter)) {
      log::Warnf("[PROTOCOL V3]v3客户端关注主题失败, topic({}), error:{}\n", t->Filter, err);
      c.subscribeState = kStateDown;
    } else {
      // Only successful filters go Up. A failed one stays Down or NotTried, and repairLoop retries
      // any filter not Up.
      t->state = kStateUp;
    }
  }
  for (const auto& h : c.hello) {
    try {
      if (!waitToken(cli->publish(h.Topic, h.Body.data(), h.Body.size(), kQos, h.Retained))) {
        log::Warnf("[PROTOCOL V3]v3客户端发送消息失败, topic({}), error:{}\n", h.Topic,
                   "publish time out");
      }
    } catch (const ::mqtt::exception& e) {
      log::Warnf("[PROTOCOL V3]v3客户端发送消息失败, topic({}), error:{}\n", h.Topic, e.what());
    }
  }
  // Set only after the hellos, so queued messages never precede them on a new connection.
  c.publishing = true;
  if (!c.publisher_started && !stopping) {
    c.publisher_started = true;
    Client* cp = &c;
    c.publisher = std::thread([this, cp] { publisherLoop(*cp); });
  }
  wakePublishers();
}

// Clears publishing so the publisher takes no more messages. It marks every topic Down because a
// clean session drops subscriptions, and onConnect subscribes them all again.
void Bus::Impl::onLost(Client& c) {
  log::Warnf("[PROTOCOL V3]v3客户端与Broker断开连接, client id:{}\n", c.id);
  std::lock_guard lk(c.mutex);
  c.publishing = false;
  c.state = kStateDown;
  c.subscribeState = kStateDown;
  for (const auto& t : c.topics) t->state = kStateDown;
  log::Warnf("MQTT服务断开，现在重连. opts = {}", c.opts_text);
  wakePublishers();
}

// Drops messages that match no filter or whose topic does not parse. Replies go straight to their
// waiting request; everything else goes to the worker.
void Bus::Impl::route(Client& c, Event& ev) {
  if (!c.Subscribed(ev.topic)) {
    log::Infof("[PROTOCOL V3]v3客户接收到未知消息, topic: {}\n, message:{}, qos:{}", ev.topic,
               LogBody(ev.payload), ev.qos);
    return;
  }
  log::Debugf("接收V3消息：t:{},m:{}\n", ev.topic, LogBody(ev.payload));
  auto v = topic::GetTopicValue(ev.topic);
  if (!v) {
    log::Errorf("get invalid topic :{} m:{}", ev.topic, LogBody(ev.payload));
    return;
  }
  // Replies never wait behind a slow handler.
  if (v->Direction == topic::kDirectionRes) {
    if (Error err = deliver(v->ID, v->Primitive, ev.payload)) {
      log::Errorf("send topic:{} of msg:{} to msg chan failed, err:{}", ev.topic,
                  LogBody(ev.payload), err);
    }
    return;
  }
  // With no primitive in the topic, a "primative" string in an object body supplies one. Otherwise
  // it stays empty; a body that fails to parse is dropped.
  if (v->Primitive.empty()) {
    nlohmann::json j;
    if (Error err = tools::json::Parse(ev.payload, &j, tools::json::kBusBody)) {
      log::Warnf("{} json消息反序列化失败, 设备ID:{}, error:{}\n", "[PROTOCOL_V3]", v->ID, err);
      return;
    }
    if (j.is_object()) {
      auto it = j.find("primative");
      if (it != j.end() && it->is_string()) v->Primitive = it->get<std::string>();
    }
  }
  const size_t bytes = ev.topic.size() + ev.payload.size();
  c.work.Push({std::move(*v), std::move(ev.payload)}, bytes);
}

void Bus::Impl::routerLoop(Client& c) {
  for (;;) {
    std::optional<Event> next = c.events.Pop();
    // An empty result, as after stop closes the queue, or a stopping bus ends the thread and
    // leaves remaining events unhandled.
    if (!next || stopping) return;
    Event& ev = *next;
    switch (ev.kind) {
      case Event::Kind::kConnected:
        onConnect(c);
        break;
      case Event::Kind::kLost:
        onLost(c);
        break;
      case Event::Kind::kMessage:
        route(c, ev);
        break;
    }
  }
}

void Bus::Impl::workerLoop(Client& c) {
  for (;;) {
    auto item = c.work.Pop();
    if (!item || stopping) return;
    // The handler's return code is ignored. A slow handler delays only this client's later
    // messages.
    if (c.recvHandler) c.recvHandler(item->first, item->second);
  }
}

// Called without the queue lock. If the link drops after the publisher's check, the library
// buffers the message.
void Bus::Impl::publish(Client& c, const Message& m) {
  auto cli = c.Conn();
  try {
    // Not waited for: the acknowledgement comes back on the library's thread.
    cli->publish(m.Topic, m.Body.data(), m.Body.size(), kQos, m.Retained);
    log::Debugf("publish msg:{}, {}", m.Topic, LogBody(m.Body));
  } catch (const ::mqtt::exception& e) {
    log::Errorf("send message {} {} err: {}", m.Topic, LogBody(m.Body), e.what());
  }
}

void Bus::Impl::publisherLoop(Client& c) {
  // Tracks the last logged state, so the run and stop lines are written only on a change.
  bool running = false;
  std::unique_lock lk(queue_mu);
  while (!stopping) {
    // Never take a message while the link is down: it would be lost.
    const bool up = c.publishing && c.state == kStateUp;
    if (up != running) {
      running = up;
      if (up) {
        log::Infof("client:{} is run now", c.id);
      } else {
        log::Warnf("client :{} stop now", c.id);
      }
    }
    if (!up || queue.empty()) {
      // Woken by publishMessage, by onConnect and onLost through wakePublishers, and by stop.
      queue_cv.wait(lk);
      continue;
    }
    Message m = std::move(queue.front());
    queue.pop_front();
    // Unlocked during the publish so other publishers and publishMessage can go on.
    lk.unlock();
    publish(c, m);
    lk.lock();
  }
}

// Runs first just after the first connection, then every options.subscribe_repair until stop. Each
// pass retries only the filters not Up. subscribeState is reset first, and any failure sets it
// Down again for the next pass.
void Bus::Impl::repairLoop(Client& c) {
  do {
    std::lock_guard lk(c.mutex);
    if (c.state == kStateUp && c.subscribeState != kStateUp) {
      c.subscribeState = kStateUp;
      auto cli = c.Conn();
      for (const auto& t : c.topics) {
        if (t->state == kStateUp) continue;
        if (Error err = subscribe(*cli, t->Filter)) {
          log::Errorf("[PROTOCOL V3]v3客户端关注主题失败, topic({}), error:{}\n", t->Filter, err);
          c.subscribeState = kStateDown;
        } else {
          t->state = kStateUp;
        }
      }
    }
  } while (sleepFor(options.subscribe_repair));
}

// Returns kEmptyTopic or kFailure for a bad topic. Example: if the queue stays at its 20480
// capacity for all 100 tries, it returns kFailure after about 1 s. msg is moved only on success,
// so the drop line can still print it.
RetCode Bus::Impl::publishMessage(Message msg) {
  if (msg.Topic.empty()) {
    log::Warnf("err topic , message:{{{} {} {}}}", msg.Topic, LogBody(msg.Body), msg.Retained);
    return system::utils::kEmptyTopic;
  }
  if (Error err = CheckTopicName(msg.Topic)) {
    // Quoted and cut to its first 256 bytes for the log line.
    log::Errorf("drop msg on topic {}: {}", platform::Quote(msg.Topic.substr(0, 256)), err);
    return system::utils::kFailure;
  }
  for (int i = 0; i < kPublishTries; ++i) {
    {
      std::unique_lock lk(queue_mu);
      if (queue.size() < options.queue_capacity) {
        queue.push_back(std::move(msg));
        lk.unlock();
        queue_cv.notify_all();
        return system::utils::kSuccess;
      }
    }
    log::Errorf("msg queue has full wait 10ms");
    std::this_thread::sleep_for(kQueueFullWait);
  }
  log::Errorf("msg buf has full, drop msg:{} {}", msg.Topic, LogBody(msg.Body));
  return system::utils::kFailure;
}

// Takes the oldest free id. Because release appends to the back, a just-freed id is reused last.
platform::Result<std::pair<std::string, std::shared_ptr<ReplyQueue>>> Bus::Impl::allocate(
    std::string_view expect) {
  std::unique_lock lk(seq_mu);
  if (seqIDQueue.empty()) {
    log::Errorf("too many requests, request queue len:{} has full", options.sequence_ids);
    return platform::Fail("seq id has empty");
  }
  std::string id = std::move(seqIDQueue.front());
  seqIDQueue.pop_front();
  auto q = std::make_shared<ReplyQueue>(std::string(expect));
  q->closed = stopping;
  seqChan[id] = q;
  return std::pair{std::move(id), std::move(q)};
}

// Wakes any waiter, forgets the queue's replies and puts the id back at the end of the free list.
// An unknown id is ignored.
void Bus::Impl::release(const std::string& id) {
  std::unique_lock lk(seq_mu);
  auto it = seqChan.find(id);
  if (it == seqChan.end()) return;
  {
    std::lock_guard qlk(it->second->mu);
    it->second->closed = true;
    it->second->replies.clear();
  }
  it->second->cv.notify_all();
  seqChan.erase(it);
  seqIDQueue.push_back(id);
}

Error Bus::Impl::deliver(const std::string& id, const std::string& primitive,
                         const std::string& payload) {
  // Shared lock: allocate and release take seq_mu exclusively, so the queue cannot be erased
  // during the delivery.
  std::shared_lock lk(seq_mu);
  auto it = seqChan.find(id);
  if (it == seqChan.end()) return Error("can not find seq msg chan");
  ReplyQueue& q = *it->second;
  {
    std::lock_guard qlk(q.mu);
    // An id is reused once its request is over: a late or foreign reply
    // must not complete somebody else's request.
    if (primitive != q.expect) {
      return Error(fmt::format("primitive {} does not answer the request waiting for {}",
                               platform::Quote(primitive), q.expect));
    }
    // Never wait here: the router would stall every later message.
    if (q.replies.size() >= kReplyQueueCapacity) return Error("seq msg chan is full");
    q.replies.push_back({primitive, payload});
  }
  q.cv.notify_all();
  return {};
}

// Fails before publishing on a null topic or when all ids are in use. Otherwise it waits up to
// options.request_timeout (default 3 s) for a reply.
platform::Result<ResMsg> Bus::Impl::sendSync(topic::Value* value, std::string body,
                                             std::string_view reply_primitive) {
  if (value == nullptr) {
    log::Errorf("topic is nil");
    return platform::Fail("topic is nil");
  }
  auto slot = allocate(reply_primitive);
  if (!slot) {
    log::Warnf("SendSyncRequestMessage failed, get seq ID fail :{}", slot.error());
    return platform::Fail(slot.error());
  }
  ++active_requests;
  auto& [id, q] = *slot;
  // The id is written into the caller's topic value so the reply's topic can carry it back.
  value->ID = id;
  // Masked now, while the body is ours, but only for a line that is written.
  const std::string body_text =
      log::Enabled(log::Level::kWarning) ? LogBody(body).Text() : std::string();
  // A request that cannot be queued simply gets no reply.
  publishMessage({value->ToString(), std::move(body), false});

  platform::Result<ResMsg> out;
  {
    std::unique_lock lk(q->mu);
    // A queued reply wins over closed; only the first one is returned, and release drops the rest.
    q->cv.wait_for(lk, options.request_timeout, [&] { return q->closed || !q->replies.empty(); });
    if (!q->replies.empty()) {
      out = std::move(q->replies.front());
    } else if (q->closed) {
      log::Warnf("Msg chan:{} is closed, get response Msg failed", id);
      out = platform::Fail("response payload chan is closed");
    } else {
      log::Warnf("get Msg :{} {} response failed", id, body_text);
      out = platform::Fail("wait response payload time out");
    }
  }
  release(id);
  // Decremented only after release, so stop does not return while this call still touches seqChan.
  --active_requests;
  return out;
}

// Wakes sleepers, publishers and waiting requests first, then closes the inbound queues. It then
// disables each client's callbacks, disconnects it for up to 2 s, joins its threads and waits for
// requests to leave.
void Bus::Impl::stop() {
  stopping = true;
  { std::lock_guard lk(stop_mu); }
  stop_cv.notify_all();
  wakePublishers();
  {
    std::shared_lock lk(seq_mu);
    for (auto& [id, q] : seqChan) {
      {
        std::lock_guard qlk(q->mu);
        q->closed = true;
      }
      q->cv.notify_all();
    }
  }
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::shared_lock lk(rwMutex);
    for (auto& [id, c] : clientList) clients.push_back(c);
  }
  for (auto& c : clients) {
    c->events.Close();
    c->work.Close();
    if (auto cli = c->Conn()) {
      cli->disable_callbacks();
      try {
        if (cli->is_connected()) cli->disconnect()->wait_for(std::chrono::seconds(2));
      } catch (const ::mqtt::exception&) {
        // Going away anyway.
      }
    }
  }
  for (auto& c : clients) {
    if (c->retry.joinable()) c->retry.join();
    if (c->router.joinable()) c->router.join();
    if (c->worker.joinable()) c->worker.join();
    // Only the router and connect start these, and neither runs any more.
    if (c->publisher.joinable()) c->publisher.join();
    if (c->repair.joinable()) c->repair.join();
  }
  while (active_requests > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Each Bus installs the library's log hook.
Bus::Bus(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  platform::mqtt::InstallLibraryLog();
}

Bus::~Bus() { impl_->stop(); }

// Affects only clients registered later: RegisterSubscribeHandler copies the account when it
// starts.
void Bus::SetAccount(std::string user_name, std::string password) {
  std::lock_guard lk(impl_->account_mu);
  impl_->options.user_name = std::move(user_name);
  impl_->options.password = std::move(password);
}

// Example: name "dev" with count 3 makes dev_0, dev_1 and dev_2. All share the handler, but only
// dev_0 gets topics, hellos and a will. A second call skips ids already present.
RetCode Bus::RegisterSubscribeHandler(std::string_view name, int count, MqMsgHandler handler,
                                      const Config& config) {
  Impl& b = *impl_;
  std::string user, password;
  {
    std::lock_guard lk(b.account_mu);
    user = b.options.user_name;
    password = b.options.password;
  }
  for (int i = 0; i < count; ++i) {
    const std::string id = fmt::format("{}_{}", name, i);
    {
      std::shared_lock lk(b.rwMutex);
      // Checked under the shared lock; emplace rechecks under the exclusive lock, so a racing call
      // with the same id is skipped.
      if (b.clientList.contains(id)) {
        log::Infof("[PROTOCOL V3]id为{}的v3客户端已创建\n", id);
        continue;
      }
    }
    auto c = std::make_shared<Client>(id, b.options.incoming);
    c->address = fmt::format("{}:{}", config.Broker, b.options.port);
    c->broker = "tcp://" + c->address;
    c->recvHandler = handler;
    if (i == 0) {
      c->topics = config.SubscribeTopics;
      c->hello = config.Hello;
    }
    ::mqtt::connect_options& o = c->opts;
    o.set_mqtt_version(MQTTVERSION_3_1_1);
    o.set_clean_session(true);
    o.set_keep_alive_interval(kKeepAlive);
    o.set_connect_timeout(kConnectTimeout);
    o.set_user_name(user);
    o.set_password(password);
    o.set_automatic_reconnect(kMinRetry, kMaxRetry);
    if (i == 0 && !config.Wills.empty()) {
      // Only the last will in Config is set.
      const Message& w = config.Wills.back();
      o.set_will(::mqtt::will_options(w.Topic, w.Body.data(), w.Body.size(), kQos, w.Retained));
    }
    c->opts_text = fmt::format(
        "{{broker:{} client_id:{} user:{} clean_session:true keep_alive:30s connect_timeout:30s "
        "auto_reconnect:1s-10m0s}}",
        c->broker, id, user);
    {
      std::unique_lock lk(b.rwMutex);
      if (!b.clientList.emplace(id, c).second) continue;
    }
    Client* cp = c.get();
    // Router and worker start before connect, so the first connected event is handled.
    c->router = std::thread([&b, cp] { b.routerLoop(*cp); });
    c->worker = std::thread([&b, cp] { b.workerLoop(*cp); });
    // The first attempt runs on the caller's thread and can block about 35 s.
    if (!b.connect(*c)) c->retry = std::thread([&b, cp] { b.retryConnect(*cp); });
  }
  return system::utils::kSuccess;
}

RetCode Bus::PublishMessage(Message msg) { return impl_->publishMessage(std::move(msg)); }

platform::Result<ResMsg> Bus::SendSyncRequestMessage(topic::Value* value, std::string body,
                                                     std::string_view reply_primitive) {
  return impl_->sendSync(value, std::move(body), reply_primitive);
}

Bus& Default() {
  // Created on first use and never deleted, so no destructor or stop runs at process exit.
  static Bus* const bus = new Bus();
  return *bus;
}

RetCode RegisterSubscribeHandler(std::string_view name, int count, MqMsgHandler handler,
                                 const Config& config) {
  return Default().RegisterSubscribeHandler(name, count, std::move(handler), config);
}

RetCode PublishMessage(Message msg) { return Default().PublishMessage(std::move(msg)); }

platform::Result<ResMsg> SendSyncRequestMessage(topic::Value* value, std::string body,
                                                std::string_view reply_primitive) {
  return Default().SendSyncRequestMessage(value, std::move(body), reply_primitive);
}

// Checks run in order: empty, length, wildcard, NUL, then UTF-8. "a/+/b" fails as "wildcard in
// topic".
Error CheckTopicName(std::string_view topic) {
  if (topic.empty()) return Error("empty topic");
  if (topic.size() > kMaxTopicBytes) return Error("topic longer than 65535 bytes");
  if (topic.find_first_of("+#") != std::string_view::npos) return Error("wildcard in topic");
  if (topic.find('\0') != std::string_view::npos) return Error("NUL byte in topic");
  for (std::string_view rest = topic; !rest.empty();) {
    // Length of the leading UTF-8 sequence; 0 marks an invalid one.
    const size_t n = platform::Utf8Length(rest);
    if (n == 0) return Error("topic is not valid UTF-8");
    rest.remove_prefix(n);
  }
  return {};
}

}  // namespace adapter::lib::mqtt
