/*
 * Tests the MQTT bus against a real broker. The tests cover topic checks, publishing before and
 * after a client connects, and registering a name twice. They also cover matching replies to
 * waiting requests by sequence id and primitive, request timeouts, the bounded incoming queues,
 * the 512-request limit, and recovery after broker outages and refused subscriptions. Most tests
 * share one broker and stay apart by putting a unique application name in every topic. OutageTest
 * and SubscriptionRepairTest start brokers of their own so they can stop them or change their
 * access rules. A Peer plays the far side of the bus, and asynchronous effects are polled with
 * WaitUntil on subscription states or captured log lines.
 */
#include "adapter/lib/mqtt/mqtt.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/bus/bus.h"
#include "tests/support/gate.h"
#include "tests/support/log_capture.h"
#include "tests/support/mqtt/mqtt.h"
#include "tests/support/wait.h"

namespace adapter::lib::mqtt {
namespace {

using namespace std::chrono_literals;
using tests::support::LogCapture;
using tests::support::WaitUntil;
using tests::support::bus::OptionsFor;
using tests::support::mqtt::Broker;
using tests::support::mqtt::Endpoint;
using tests::support::mqtt::Peer;
using tests::support::mqtt::Received;
using tests::support::mqtt::SharedBroker;
using tests::support::mqtt::UniqueName;

// Config holds its topics by shared pointer, so the test keeps seeing the state field that the bus
// changes after registration.
std::shared_ptr<Topic> Sub(std::string filter) {
  return std::make_shared<Topic>(std::move(filter));
}

// With no subscriptions this is true at once, so only configs that list topics wait on it.
bool AllUp(const Config& c) {
  for (const auto& t : c.SubscribeTopics) {
    if (t->state != kStateUp) return false;
  }
  return true;
}

// A peer on the endpoint, connected and subscribed to filters.
std::unique_ptr<Peer> Watch(const Endpoint& e, std::initializer_list<std::string> filters) {
  // Connect and Subscribe return an error value that is empty on success, hence EXPECT_FALSE.
  // EXPECT rather than ASSERT is used because this function returns a value, so the peer comes
  // back even after a failure.
  auto p = std::make_unique<Peer>(e);
  EXPECT_FALSE(p->Connect()) << "peer connect";
  for (const auto& f : filters) EXPECT_FALSE(p->Subscribe(f)) << f;
  return p;
}

TEST(CheckTopicNameTest, RefusesWhatTheBrokerWouldDropTheLinkFor) {
  struct Case {
    std::string topic, error;
  };
  // An empty expected error means the topic is accepted. Exactly 65535 bytes passes and 65536
  // fails. The NUL case needs the explicit length 11, because the pointer-only constructor would
  // stop at the NUL.
  const Case cases[] = {
      {"/record/res/7/GetRecordResp", ""},
      {"7/GetRecordResp", ""},
      {"/教室/res/1/x", ""},
      {"", "empty topic"},
      {"/other/+/7/GetRecordResp", "wildcard in topic"},
      {"/other/#7/GetRecordResp", "wildcard in topic"},
      {std::string("/other\0/7/x", 11), "NUL byte in topic"},
      {"/other\xff/7/x", "topic is not valid UTF-8"},
      {std::string(65535, 'a'), ""},
      {std::string(65536, 'a'), "topic longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    // Only the first 40 bytes are printed, so a failure on the 65536-byte topic stays readable.
    EXPECT_EQ(CheckTopicName(c.topic).Message(), c.error) << c.topic.substr(0, 40);
  }
}

TEST(PublishMessageTest, BadTopicsNeverReachTheBrokerAndTheLinkStays) {
  const Endpoint e = SharedBroker();
  const std::string app = UniqueName();
  LogCapture log;
  Bus bus(OptionsFor(e));

  // An empty topic returns -2 and the other refusals return -1. The log line shows the payload
  // only as its size plus the retained flag.
  EXPECT_EQ(bus.PublishMessage({"", "x", false}), -2);
  EXPECT_TRUE(log.Contains("err topic , message:{ (1 bytes) false}"));
  // The third topic ends on a lone lead byte, so it is not valid UTF-8. None of these may reach
  // the broker, because the broker would drop the link for them.
  for (const std::string& bad : {"/" + app + "/+/1/x", "/" + app + "/#", "/" + app + "/\xc3"}) {
    EXPECT_EQ(bus.PublishMessage({bad, "x", false}), -1) << bad;
  }
  EXPECT_TRUE(log.Contains("drop msg on topic"));
  // Queued before any client exists: goes out once one connects.
  ASSERT_EQ(bus.PublishMessage({"/" + app + "/output/1/First", "1", false}), 0);

  // The peer subscribes before the bus registers, so it is already listening when the queued
  // message goes out on the first connection.
  auto peer = Watch(e, {"/" + app + "/#"});
  Config cfg;
  cfg.Broker = e.host;
  // There is no handler and no subscription here, so only the publishing side of the bus is
  // exercised.
  ASSERT_EQ(bus.RegisterSubscribeHandler(UniqueName("bus"), 1, nullptr, cfg), 0);
  ASSERT_TRUE(peer->WaitForTopic("/" + app + "/output/1/First"));
  ASSERT_EQ(bus.PublishMessage({"/" + app + "/output/1/Second", "2", false}), 0);
  ASSERT_TRUE(peer->WaitForTopic("/" + app + "/output/1/Second"));
  // The queued message must arrive before the one published after connecting, so order is kept
  // across the connect.
  std::vector<std::string> topics;
  for (const auto& r : peer->All()) topics.push_back(r.topic);
  EXPECT_EQ(topics, (std::vector<std::string>{"/" + app + "/output/1/First",
                                              "/" + app + "/output/1/Second"}));
}

TEST(RegisterTest, SameNameTwiceConnectsNothingMore) {
  const Endpoint e = SharedBroker();
  LogCapture log;
  Bus bus(OptionsFor(e));
  Config cfg;
  cfg.Broker = e.host;
  const std::string name = UniqueName("bus");
  EXPECT_EQ(bus.RegisterSubscribeHandler(name, 1, nullptr, cfg), 0);
  // The second registration under the same name still returns 0; the log checks below show that it
  // opens no second client.
  EXPECT_EQ(bus.RegisterSubscribeHandler(name, 1, nullptr, cfg), 0);
  EXPECT_TRUE(log.Contains("[PROTOCOL V3]id为" + name + "_0的v3客户端已创建\\n"));
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("v3客户端与Broker建立连接"); }));
  // The pause gives a second connection time to show up in the log before the count is taken;
  // exactly one connect line is expected.
  std::this_thread::sleep_for(300ms);
  const auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("v3客户端与Broker建立连接") != std::string::npos;
                          }),
            1);
}

// A bus client of its own application on the shared broker: replies come
// back under "/<app>/res/", incoming requests on "/<app>/input/".
class BusTest : public ::testing::Test {
 protected:
  // Registers with subscriptions on both the input and res trees and waits until both are up. Only
  // then does it start the sign-on peer, so no test sends before the bus can hear replies.
  void SetUp() override {
    e_ = SharedBroker();
    app_ = UniqueName();
    bus_ = std::make_unique<Bus>(OptionsFor(e_));
    cfg_.Broker = e_.host;
    cfg_.SubscribeTopics = {Sub("/" + app_ + "/input/#"), Sub("/" + app_ + "/res/#")};
    // The delay is read under the lock but the sleep happens after release, so Handled() can still
    // be called while the handler stalls.
    auto handler = [this](const topic::Value& v, std::string_view payload) {
      std::chrono::milliseconds delay;
      {
        std::lock_guard lk(mu_);
        handled_.push_back({v, std::string(payload)});
        delay = handler_delay_;
      }
      std::this_thread::sleep_for(delay);
      return 0;
    };
    bus_->RegisterSubscribeHandler(UniqueName("bus"), 1, handler, cfg_);
    ASSERT_TRUE(WaitUntil([&] { return AllUp(cfg_); }));
    sso_ = Watch(e_, {"/sso/input/#"});
  }

  // ID is left empty: the bus fills in the sequence id, so the first request goes out as
  // /sso/input/1/<primitive>.
  topic::Value SSO(std::string primitive) {
    topic::Value v;
    v.AppName = "sso";
    v.Direction = "input";
    v.Primitive = std::move(primitive);
    return v;
  }

  // The request with this body, as the sign-on peer saw it.
  std::optional<Received> Request(const std::string& body) {
    // Matching on the payload tells the requests of one test apart, because their topics can look
    // alike.
    return sso_->WaitFor([&](const Received& r) { return r.payload == body; });
  }

  std::vector<std::pair<topic::Value, std::string>> Handled() {
    std::lock_guard lk(mu_);
    return handled_;
  }

  LogCapture log_;
  Endpoint e_;
  std::string app_;
  Config cfg_;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<Peer> sso_;
  std::mutex mu_;  // guards handler_delay_ and handled_
  std::chrono::milliseconds handler_delay_{0};
  std::vector<std::pair<topic::Value, std::string>> handled_;
};

// The call runs on another thread because SendSyncRequestMessage blocks until a reply or a
// timeout. The body's res value names the tree the reply must come back on.
TEST_F(BusTest, RequestGoesOutOnItsSequenceTopicAndTheReplyCompletesIt) {
  const std::string body = R"({"res":"/)" + app_ + R"(/res/","user":"u","pwd":"p4ss"})";
  topic::Value to = SSO("LoginReq");
  auto call = std::async(std::launch::async,
                         [&] { return bus_->SendSyncRequestMessage(&to, body, "LoginRsp"); });
  auto req = Request(body);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->topic, "/sso/input/1/LoginReq");
  EXPECT_FALSE(req->retained);

  // The reply topic carries id 1 and the awaited primitive LoginRsp, and both must match to
  // complete the call.
  ASSERT_FALSE(sso_->Publish("/" + app_ + "/res/1/LoginRsp", R"({"ret":0,"token":"t0k"})"));
  auto reply = call.get();
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->Primitive, "LoginRsp");
  EXPECT_EQ(reply->Msg, R"({"ret":0,"token":"t0k"})");
  EXPECT_TRUE(Handled().empty()) << "replies never reach the handler";
}

TEST_F(BusTest, ReplyWithAnotherPrimitiveDoesNotCompleteTheRequest) {
  const std::string body = R"({"res":"/)" + app_ + R"(/res/","user":"u"})";
  topic::Value to = SSO("LoginReq");
  auto call = std::async(std::launch::async,
                         [&] { return bus_->SendSyncRequestMessage(&to, body, "LoginRsp"); });
  ASSERT_TRUE(Request(body));
  // The first reply carries a different primitive and the second an empty one. The test expects
  // both to be logged as refused while the request keeps waiting.
  ASSERT_FALSE(sso_->Publish("/" + app_ + "/res/1/PrimitiveGetSSOIndexUrlResp", "{}"));
  ASSERT_FALSE(sso_->Publish("/" + app_ + "/res/1/", "{}"));
  // Only the later reply's log line is awaited. The earlier one was published first on the same
  // connection, so its line is checked without waiting.
  ASSERT_TRUE(WaitUntil([&] {
    return log_.Contains("send topic:/" + app_ + "/res/1/ of msg:{} to msg chan failed");
  }));
  EXPECT_TRUE(log_.Contains("send topic:/" + app_ +
                            "/res/1/PrimitiveGetSSOIndexUrlResp of msg:{} to msg chan "
                            "failed, err:primitive \\\"PrimitiveGetSSOIndexUrlResp\\\" does "
                            "not answer the request waiting for LoginRsp"));
  // A zero wait only polls the future, so it confirms the call is still blocked without delaying
  // the test.
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout) << "still waiting";
  ASSERT_FALSE(sso_->Publish("/" + app_ + "/res/1/LoginRsp", R"({"token":"right"})"));
  auto reply = call.get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Msg, R"({"token":"right"})");
}

// No reply is sent during the call, so it returns after the bus's wait of about 3 s. The bounds
// 2900 ms and 4 s allow for scheduling.
TEST_F(BusTest, LateReplyIsDroppedAfterTheWait) {
  const std::string body = R"({"res":"/)" + app_ + R"(/res/","token":"old"})";
  topic::Value to = SSO("RefreshByTokenReq");
  const auto start = std::chrono::steady_clock::now();
  auto reply = bus_->SendSyncRequestMessage(&to, body, "LoginRsp");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Message(), "wait response payload time out");
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 4s);
  // The failure log masks the token value as *** while the rest of the body is shown.
  EXPECT_TRUE(log_.Contains(R"(get Msg :1 {\"res\":\"/)" + app_ +
                            R"(/res/\",\"token\":\"***\"} response failed)"));

  // The request still reached the peer. A reply to id 1 after the timeout finds no waiting channel
  // and is only logged.
  ASSERT_TRUE(Request(body));
  ASSERT_FALSE(sso_->Publish("/" + app_ + "/res/1/LoginRsp", "{}"));
  EXPECT_TRUE(WaitUntil([&] {
    return log_.Contains("send topic:/" + app_ +
                         "/res/1/LoginRsp of msg:{} to msg chan failed, err:can not find seq "
                         "msg chan");
  }));
}

// The handler is stalled for 2.5 s on an input message. The reply must still complete in under 1
// s, which shows replies are routed without queueing behind the handler.
TEST_F(BusTest, ReplyDoesNotWaitBehindASlowHandler) {
  {
    std::lock_guard lk(mu_);
    handler_delay_ = 2500ms;
  }
  ASSERT_FALSE(sso_->Publish("/" + app_ + "/input/9/Slow", "{}"));
  // This waits until the handler has started, so it is certainly sleeping when the request goes
  // out.
  ASSERT_TRUE(WaitUntil([&] { return !Handled().empty(); }));

  const std::string body = R"({"res":"/)" + app_ + R"(/res/"})";
  topic::Value to = SSO("PrimitiveGetSSOIndexUrlReq");
  auto call = std::async(std::launch::async, [&] {
    return bus_->SendSyncRequestMessage(&to, body, "PrimitiveGetSSOIndexUrlResp");
  });
  ASSERT_TRUE(Request(body));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(sso_->Publish("/" + app_ + "/res/1/PrimitiveGetSSOIndexUrlResp", "{}"));
  ASSERT_TRUE(call.get().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(BusTest, RouterParsesTopicsAndTakesThePrimitiveFromBodiesWithoutOne) {
  struct Case {
    std::string topic, payload;
    bool handled;
    std::string direction, id, primitive;
  };
  const std::string a = "/" + app_;
  // The topic shape is /<app>/<direction>/<id>/<primitive>. With no primitive segment, or an empty
  // one, a string primative member of the JSON body supplies it. A non-string primative or a
  // non-object body still reaches the handler, with an empty primitive. A body that is not JSON is
  // dropped and logged, and so is a topic without an id segment. The last case has a primitive in
  // its topic, so its non-JSON body is not parsed.
  const Case cases[] = {
      {a + "/input/7/GetRecordReq", "{}", true, "input", "7", "GetRecordReq"},
      {a + "/input/5", R"({"primative":"GetRecordIndexUrlReq"})", true, "input", "5",
       "GetRecordIndexUrlReq"},
      {a + "/input/6/", R"({"primative":"AppStateReport","state":"online"})", true, "input", "6",
       "AppStateReport"},
      {a + "/input/8", R"({"primative":5})", true, "input", "8", ""},
      {a + "/input/9", "[1,2]", true, "input", "9", ""},
      {a + "/input/10", "not json", false, "", "", ""},
      {a + "/input", "{}", false, "", "", ""},
      {a + "/input/11/Last", "x", true, "input", "11", "Last"},
  };
  for (const auto& c : cases) ASSERT_FALSE(sso_->Publish(c.topic, c.payload)) << c.topic;
  // Waiting for Last relies on messages being handled in arrival order, so all earlier cases are
  // done by then.
  ASSERT_TRUE(WaitUntil([&] {
    auto h = Handled();
    return !h.empty() && h.back().first.Primitive == "Last";
  }));
  std::vector<std::pair<topic::Value, std::string>> handled = Handled();
  // i walks the handled list in step with the cases expected to be handled. The final check makes
  // sure no extra message was handled.
  size_t i = 0;
  for (const auto& c : cases) {
    if (!c.handled) continue;
    ASSERT_LT(i, handled.size());
    const auto& [v, payload] = handled[i++];
    // SrcString gives back the topic exactly as it arrived, trailing slash included.
    EXPECT_EQ(v.SrcString(), c.topic);
    EXPECT_EQ(v.AppName, app_);
    EXPECT_EQ(v.Direction, c.direction) << c.topic;
    EXPECT_EQ(v.ID, c.id) << c.topic;
    EXPECT_EQ(v.Primitive, c.primitive) << c.topic;
    EXPECT_EQ(payload, c.payload);
  }
  EXPECT_EQ(i, handled.size());
  EXPECT_TRUE(log_.Contains("[PROTOCOL_V3] json消息反序列化失败, 设备ID:10, error:"));
  EXPECT_TRUE(log_.Contains("get invalid topic :" + a + "/input m:{}"));
}

// A handler that stalls, held on a gate: the messages behind it wait in bounded queues, the
// newest past the bounds are dropped and counted, and replies still get through to their
// requests. Nothing here hangs on how the threads are scheduled: the router's queue and the
// handler's hold 3 each and the router one more in hand, so with the handler held at most 8
// of the flood are held. The gate opens only once the reported drops account for all the
// others, so none still on its way from the broker gets through after it; then every message
// is handled or reported dropped.
TEST(IncomingQueueTest, AStalledHandlerLosesTheNewestMessagesAndRepliesStillArrive) {
  const Endpoint e = SharedBroker();
  const std::string app = UniqueName();
  LogCapture log;
  Options o = OptionsFor(e);
  constexpr size_t kBound = 3;
  constexpr size_t kHeld = 1 + 2 * kBound + 1;  // in the handler, in the queues, in hand
  // 1 << 20 is 1048576, the byte bound that shows up in the drop report matched below.
  o.incoming = {.messages = kBound, .bytes = 1 << 20};
  // The long request timeout keeps the reply part from timing out while replies are resent against
  // full queues.
  o.request_timeout = 60s;
  tests::support::Gate flood_gate, hold_gate;
  std::mutex mu;  // guards handled
  std::vector<std::string> handled;
  Bus bus(o);
  // A failed assertion ends the test early: the handler is let go before the bus ends.
  struct OpenAtEnd {
    tests::support::Gate& flood;
    tests::support::Gate& hold;
    ~OpenAtEnd() {
      flood.Open();
      hold.Open();
    }
  } open_at_end{flood_gate, hold_gate};
  Config cfg;
  cfg.Broker = e.host;
  cfg.SubscribeTopics = {Sub("/" + app + "/input/#"), Sub("/" + app + "/res/#")};
  bus.RegisterSubscribeHandler(
      UniqueName("bus"), 1,
      [&](const topic::Value& v, std::string_view) {
        // Hold messages wait on hold_gate without being recorded. Every other message records its
        // id and then waits on flood_gate.
        if (v.Primitive == "Hold") {
          hold_gate.Pass();
          return 0;
        }
        {
          std::lock_guard lk(mu);
          handled.push_back(v.ID);
        }
        flood_gate.Pass();
        return 0;
      },
      cfg);
  ASSERT_TRUE(WaitUntil([&] { return AllUp(cfg); }));
  auto peer = Watch(e, {"/sso/input/#"});
  auto count = [&] {
    std::lock_guard lk(mu);
    return handled.size();
  };
  const std::regex dropped(
      R"(incoming queue full \(3 messages or 1048576 bytes\), ([0-9]+) messages dropped)");
  // Sums the counts in every drop report seen so far; each report gives only the drops since the
  // previous one.
  auto reported = [&] {
    size_t n = 0;
    for (const auto& l : log.Lines()) {
      std::smatch m;
      if (std::regex_search(l, m, dropped)) n += std::stoul(m[1]);
    }
    return n;
  };

  // Far past what the queues hold.
  size_t sent = 40;
  // Message 0 is sent alone and awaited, so the handler is held on it before the flood starts.
  // That is why handled.front() must be "0".
  ASSERT_FALSE(peer->Publish("/" + app + "/input/0/Flood", "{}"));
  ASSERT_TRUE(WaitUntil([&] { return count() == 1; }, 30s));
  for (size_t i = 1; i < sent; ++i) {
    ASSERT_FALSE(peer->Publish(fmt::format("/{}/input/{}/Flood", app, i), "{}"));
  }
  // A queue reports its drops at most once a second, at a drop or when its reader waits; the
  // handler's reader is held, so one more message now and then brings its report out.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // Example: with 40 sent and kHeld 8, the loop stops once 32 drops are reported. Each extra nudge
  // message raises sent, so the target moves with it.
  while (reported() + kHeld < sent && std::chrono::steady_clock::now() < give_up) {
    if (WaitUntil([&] { return reported() + kHeld >= sent; }, 300ms)) break;
    ASSERT_FALSE(peer->Publish(fmt::format("/{}/input/{}/Flood", app, sent++), "{}"));
  }
  ASSERT_GE(reported() + kHeld, sent)
      << count() << " handled, " << reported() << " reported dropped of " << sent;
  flood_gate.Open();
  // Once the gate is open, every message sent must be either handled or counted in a drop report,
  // with none unaccounted for.
  EXPECT_TRUE(WaitUntil([&] { return count() + reported() == sent; }, 60s))
      << count() << " handled, " << reported() << " reported dropped of " << sent;
  {
    std::lock_guard lk(mu);
    EXPECT_LE(handled.size(), kHeld)
        << "one in the handler, the queues full, one in the router's hand";
    EXPECT_EQ(handled.front(), "0");
    for (size_t i = 1; i < handled.size(); ++i) {
      EXPECT_LT(std::stoi(handled[i - 1]), std::stoi(handled[i])) << "in arrival order";
    }
  }

  // The handler held again, its queue full: a reply goes around it to its request. The
  // router's queue may be full of the flood just then, so the reply is sent until it gets in.
  ASSERT_FALSE(peer->Publish("/" + app + "/input/100/Hold", "{}"));
  for (size_t i = 0; i < 2 * kBound; ++i) {
    ASSERT_FALSE(peer->Publish(fmt::format("/{}/input/{}/Flood", app, 101 + i), "{}"));
  }
  topic::Value to;
  to.AppName = "sso";
  to.Direction = "input";
  to.Primitive = "LoginReq";
  auto call = std::async(std::launch::async,
                         [&] { return bus.SendSyncRequestMessage(&to, "{}", "LoginRsp"); });
  // No earlier request was made on this bus, so this one takes sequence id 1.
  auto req = peer->WaitForTopic("/sso/input/1/LoginReq", 30s);
  ASSERT_TRUE(req);
  bool answered = false;
  // This allows up to 300 tries 100 ms apart, about 30 s. A reply dropped by a full router queue
  // is lost, so each try publishes it again.
  for (int i = 0; i < 300 && !answered; ++i) {
    ASSERT_FALSE(peer->Publish("/" + app + "/res/1/LoginRsp", R"({"token":"t"})"));
    answered = call.wait_for(100ms) == std::future_status::ready;
  }
  // The gate is opened before the assertion, so the held handler is released whichever way the
  // test ends.
  hold_gate.Open();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(call.get().has_value());
}

// 512 requests that never get a reply take every sequence id. The 513th must fail at once instead
// of waiting.
TEST(SequenceTest, With512RequestsWaitingTheNextFailsAtOnce) {
  const Endpoint e = SharedBroker();
  const std::string app = UniqueName();
  auto peer = Watch(e, {"/" + app + "/input/#"});
  Options o = OptionsFor(e);
  o.request_timeout = 60s;
  auto bus = std::make_unique<Bus>(o);
  Config cfg;
  cfg.Broker = e.host;
  bus->RegisterSubscribeHandler(UniqueName("bus"), 1, nullptr, cfg);

  std::vector<std::future<platform::Result<ResMsg>>> waiting;
  for (int i = 0; i < 512; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      topic::Value v;
      v.AppName = app;
      v.Direction = "input";
      v.Primitive = "Ping";
      return bus->SendSyncRequestMessage(&v, "{}", "Pong");
    }));
  }
  // Every request is on the broker, so every id is taken.
  ASSERT_TRUE(WaitUntil([&] { return peer->All().size() >= 512; }, 30s));
  // 512 distinct topics means 512 distinct ids, and the range runs from 1 to 512.
  std::set<std::string> ids;
  for (const auto& r : peer->All()) ids.insert(r.topic);
  EXPECT_EQ(ids.size(), 512u);
  EXPECT_TRUE(ids.contains("/" + app + "/input/1/Ping"));
  EXPECT_TRUE(ids.contains("/" + app + "/input/512/Ping"));

  LogCapture log;
  topic::Value v;
  v.AppName = app;
  v.Direction = "input";
  // With no primitive set, the request never gets as far as a topic; it fails on the missing id
  // first.
  const auto start = std::chrono::steady_clock::now();
  auto r = bus->SendSyncRequestMessage(&v, "{}", "Pong");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "seq id has empty");
  EXPECT_TRUE(log.Contains("too many requests, request queue len:512 has full"));
  EXPECT_TRUE(log.Contains("SendSyncRequestMessage failed, get seq ID fail :seq id has empty"));

  // Destroying the bus ends every wait with a closed-channel error. Without this, each get() below
  // would block for the 60 s timeout.
  bus.reset();  // the waiting requests end at once
  for (auto& w : waiting) {
    auto res = w.get();
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Message(), "response payload chan is closed");
  }
}

TEST(SyncRequestTest, WithoutATopicValueFails) {
  Bus bus;
  // A default-constructed bus with no broker still rejects a null value with "topic is nil".
  auto r = bus.SendSyncRequestMessage(nullptr, "{}", "LoginRsp");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "topic is nil");
}

// A broker of the test's own, so that it can be stopped and started.
class OutageTest : public ::testing::Test {
 protected:
  Options BusOptions() { return OptionsFor(broker_.endpoint()); }

  // Subscribes only to the res tree. It sets a retained online hello and a retained offline will
  // on the state topic, so a subscriber arriving later still sees the current state.
  Config StateConfig(const std::string& app) {
    Config cfg;
    cfg.Broker = broker_.host();
    cfg.SubscribeTopics = {Sub("/" + app + "/res/#")};
    cfg.Hello = {{"/app/quarn/state/AppStateReport", R"({"state":"online"})", true}};
    cfg.Wills = {{"/app/quarn/state/AppStateReport", R"({"state":"offline"})", true}};
    return cfg;
  }

  LogCapture log_;
  Broker broker_;
};

TEST_F(OutageTest, QueuedRequestGoesOutAfterReconnectionWithSubscriptionsAndHelloRenewed) {
  const std::string app = UniqueName();
  Bus bus(BusOptions());
  Config cfg = StateConfig(app);
  const std::string name = UniqueName("bus");
  bus.RegisterSubscribeHandler(name, 1, nullptr, cfg);
  {
    // The peer lives only in this block, so it is gone before the broker is stopped.
    auto peer = Watch(broker_.endpoint(), {"/app/quarn/state/#"});
    ASSERT_TRUE(peer->WaitForTopic("/app/quarn/state/AppStateReport"));
  }
  ASSERT_TRUE(AllUp(cfg));

  broker_.Stop();
  // Losing the broker marks the subscription down through the shared Topic.
  ASSERT_TRUE(WaitUntil([&] { return cfg.SubscribeTopics[0]->state == kStateDown; }));
  EXPECT_TRUE(log_.Contains("[PROTOCOL V3]v3客户端与Broker断开连接, client id:" + name + "_0\\n"));
  EXPECT_TRUE(WaitUntil(
      [&] { return log_.Contains("MQTT服务断开，现在重连. opts = {broker:tcp://127.0.0.1:"); }));
  // The reconnect log shows the broker options but must never show the password.
  EXPECT_FALSE(log_.Contains(tests::support::mqtt::kPassword));

  topic::Value to;
  to.AppName = "sso";
  to.Direction = "input";
  to.Primitive = "LoginReq";
  const auto start = std::chrono::steady_clock::now();
  // The request times out while the broker is down, but it stays queued and is sent once the
  // broker returns.
  auto r = bus.SendSyncRequestMessage(&to, R"({"res":"/)" + app + R"(/res/"})", "LoginRsp");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "wait response payload time out");
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 4s);

  broker_.Start();
  // The broker keeps nothing over a restart: what the peer sees was sent anew.
  auto peer = Watch(broker_.endpoint(), {"/app/quarn/state/#", "/sso/input/#"});
  // The hello must be sent again after the reconnect, since the broker kept nothing.
  auto online = peer->WaitForTopic("/app/quarn/state/AppStateReport", 30s);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->payload, R"({"state":"online"})");
  auto req = peer->WaitForTopic("/sso/input/1/LoginReq", 10s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->payload, R"({"res":"/)" + app + R"(/res/"})");
  ASSERT_TRUE(WaitUntil([&] { return AllUp(cfg); }));

  // Its requester gave up long ago.
  ASSERT_FALSE(peer->Publish("/" + app + "/res/1/LoginRsp", "{}"));
  // The reply comes after the requester's timeout, so no channel waits for id 1 any more.
  EXPECT_TRUE(WaitUntil([&] { return log_.Contains("err:can not find seq msg chan"); }));
}

TEST_F(OutageTest, FirstConnectionIsRetriedEvery5s) {
  // The broker is down before the bus exists, so the very first connection fails and the retry
  // path runs.
  broker_.Stop();
  Bus bus(BusOptions());
  Config cfg = StateConfig(UniqueName());
  bus.RegisterSubscribeHandler(UniqueName("bus"), 1, nullptr, cfg);
  const std::string line =
      "[DEVICE]连接MQTT服务(127.0.0.1:" + std::to_string(broker_.port()) + ")失败,5秒后重试\\n";
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains(line); }));
  EXPECT_TRUE(log_.Contains("[PROTOCOL V3]v3客户端连接Broker失败, 地址:tcp://127.0.0.1:"));
  broker_.Start();
  // 8 s leaves room for one 5 s retry plus the connect and subscribe.
  EXPECT_TRUE(WaitUntil([&] { return AllUp(cfg); }, 8s));
}

TEST(SubscriptionRepairTest, FailedSubscriptionIsRetriedWhileTheOthersStay) {
  LogCapture log;
  Broker broker("127.0.0.1", 0, Broker::Auth::kDynamicSecurity);
  const std::string app = UniqueName();
  // These rules create a role that denies subscribing to this app's res tree and give it to the
  // bus's broker client "web".
  ASSERT_FALSE(broker.Dynsec("createRole deny"));
  ASSERT_FALSE(broker.Dynsec("addRoleACL deny subscribePattern '/" + app + "/res/#' deny"));
  ASSERT_FALSE(broker.Dynsec("addClientRole web deny 10"));

  Bus bus(OptionsFor(broker.endpoint()));
  Config cfg;
  cfg.Broker = broker.host();
  cfg.SubscribeTopics = {Sub("/" + app + "/input/#"), Sub("/" + app + "/res/#")};
  bus.RegisterSubscribeHandler(UniqueName("bus"), 1, nullptr, cfg);
  // The input subscription comes up even though the res one is refused.
  ASSERT_TRUE(WaitUntil([&] { return cfg.SubscribeTopics[0]->state == kStateUp; }));
  ASSERT_TRUE(WaitUntil([&] {
    return log.Contains("[PROTOCOL V3]v3客户端关注主题失败, topic(/" + app + "/res/#)");
  }));
  EXPECT_NE(cfg.SubscribeTopics[1]->state, kStateUp);

  // With the role removed, the bus's later retry of the refused subscription must succeed while
  // the first one stays up.
  ASSERT_FALSE(broker.Dynsec("removeClientRole web deny"));
  EXPECT_TRUE(WaitUntil([&] { return cfg.SubscribeTopics[1]->state == kStateUp; }, 8s));
  EXPECT_EQ(cfg.SubscribeTopics[0]->state, kStateUp);
}

}  // namespace
}  // namespace adapter::lib::mqtt
