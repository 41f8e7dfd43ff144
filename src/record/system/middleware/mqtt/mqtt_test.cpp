/*
 * Tests NewClient's capacity limit and refusals, and one client's behaviour across a broker
 * restart, checking both behaviour and log lines. The capacity test runs in a child process
 * because the registry is process-wide and never shrinks. The restart test uses a test broker it
 * stops and starts, plus peer connections that publish and watch topics.
 */
#include "record/system/middleware/mqtt/mqtt.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/mqtt/mqtt.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace record::system::middleware::mqtt {
namespace {

using namespace std::chrono_literals;
using tests::support::LogCapture;
using tests::support::TempDir;
using tests::support::WaitUntil;
using tests::support::mqtt::Broker;
using tests::support::mqtt::Peer;
using tests::support::mqtt::UniqueName;

// Builds an OptsSetHandler that sets the brokers, CA file and test password, keeping every other
// default.
OptsSetHandler To(std::vector<std::string> brokers, std::string ca = "") {
  return [brokers, ca](ClientOptions o) {
    o.Brokers = brokers;
    o.Password = tests::support::mqtt::kPassword;
    o.TLS.CAFile = ca;
    return o;
  };
}

TEST(NewClientTest, TheThirtyThirdClientIsRefusedAndIdsDiffer) {
  // A process of its own: the registry is process-wide and never shrinks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child process: any failure prints its reason and exits with code 3, so only exit
  // code 0 passes.
  EXPECT_EXIT(
      {
        LogCapture log;
        auto fail = [](const std::string& why) {
          fprintf(stderr, "%s\n", why.c_str());
          ::_exit(3);
        };
        // Nothing listens there: the clients only keep trying.
        auto nowhere = To({"tcp://127.0.0.1:1"});
        std::set<std::string> ids;
        const std::regex form("full_[A-Z0-9]{8}");
        Client* first = nullptr;
        for (int i = 0; i < 32; ++i) {
          // Port 1 has no listener, so each client stays in its connect loop and never connects.
          Client* c = NewClient("full", nullptr, nowhere, std::nullopt, std::nullopt, {});
          if (c == nullptr) fail("client " + std::to_string(i + 1) + " refused");
          // The first client made must still be DefaultClient after all 33 calls.
          if (first == nullptr) first = c;
          if (!std::regex_match(c->ID(), form)) fail("id " + c->ID());
          ids.insert(c->ID());
        }
        if (ids.size() != 32) fail("ids repeat");
        if (NewClient("full", nullptr, nowhere, std::nullopt, std::nullopt, {}) != nullptr) {
          // Reached only if the 33rd call, made after 32 clients filled the registry, was
          // accepted.
          fail("33rd accepted");
        }
        if (!log.Contains(
                "[MIDDLEWARE-MQTT] create new client full failed, he client has reached the max 32 "
                "<record mqtt.NewClient ")) {
          fail("no refusal line");
        }
        if (DefaultClient() != first) fail("default client");
        ::_exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(NewClientTest, RefusalsRegisterNothing) {
  LogCapture log;
  TempDir dir("mqtt_ca_");
  const std::string not_pem = (dir.path() / "ca.pem").string();
  std::ofstream(not_pem) << "not a certificate\n";
  struct Case {
    std::string name;
    OptsSetHandler opts;
    std::string line;
  };
  // Each case fails a different check: an empty name, a TLS broker second in the list without a
  // CA, a CA file holding no PEM certificate, and a missing CA file.
  const Case cases[] = {
      {"", nullptr, "create new client  failed, client name is empty"},
      {"tls", To({"tcp://127.0.0.1:1", "ssl://127.0.0.1:8884"}),
       "create new client tls failed, broker ssl://127.0.0.1:8884 uses TLS but no CA certificate "
       "is set"},
      {"tls", To({"mqtts://127.0.0.1:8884"}, not_pem),
       "create new client tls failed, certPool.AppendCertsFromPEM failed"},
      {"tls", To({"ssl://127.0.0.1:8884"}, (dir.path() / "missing.pem").string()),
       "create new client tls failed, open " + (dir.path() / "missing.pem").string() +
           ": No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewClient(c.name, nullptr, c.opts, std::nullopt, std::nullopt, {}), nullptr);
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
  }
  // None of the refusals may have registered a client.
  EXPECT_EQ(DefaultClient(), nullptr);
}

// A client on a broker of the test's own, which the test restarts.
TEST(ClientTest, AReconnectRenewsTheSubscriptionsAndTheHello) {
  LogCapture log;
  Broker broker;
  const std::string p = UniqueName("fw");
  std::mutex mu;  // guards got
  std::vector<Message> got;
  MsgHandler handler = [&](const Message& m, const std::any&) -> RetCode {
    std::lock_guard lock(mu);
    got.push_back(m);
    // The result 7 for ".../bad" topics exercises the non-zero return-code log line.
    return m.Topic.ends_with("/bad") ? 7 : 0;
  };
  auto received = [&](const std::string& topic) {
    return WaitUntil([&] {
      std::lock_guard lock(mu);
      for (const auto& m : got) {
        if (m.Topic == topic) return true;
      }
      return false;
    });
  };
  const std::string address = "tcp://127.0.0.1:" + std::to_string(broker.port());
  // The hello is retained, so a watcher that subscribes late still sees it;
  // the broker keeps nothing across its restart.
  Client* c = NewClient(p, handler, To({address}), Message{p + "/will", "gone", false},
                        Message{p + "/hello", "hi", true}, {{p + "/in/#"}, {p + "/cmd"}});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Broker(), address);
  auto all_up = [&] {
    if (!c->Connected()) return false;
    for (const auto& t : c->Subscriptions()) {
      if (t.State != 1) return false;
    }
    return true;
  };

  // Round 0 checks the first connection and then restarts the broker. Round 1 checks that the
  // reconnect renewed both subscriptions and republished the hello. In both rounds, a message on
  // that round's topic must reach the handler.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(WaitUntil(all_up, 30s)) << "round " << round;
    Peer watcher(broker.endpoint());
    ASSERT_FALSE(watcher.Connect());
    ASSERT_FALSE(watcher.Subscribe(p + "/hello"));
    auto hello = watcher.WaitForTopic(p + "/hello");
    ASSERT_TRUE(hello) << "round " << round;
    EXPECT_EQ(hello->payload, "hi");
    const std::string topic = p + "/in/" + std::to_string(round);
    ASSERT_FALSE(watcher.Publish(topic, "{}"));
    EXPECT_TRUE(received(topic)) << topic;
    if (round == 0) {
      // ConnectedAt is set by the first connection, before the restart.
      const int64_t first = c->ConnectedAt();
      EXPECT_GT(first, 0);
      broker.Stop();
      ASSERT_TRUE(WaitUntil([&] { return !c->Connected(); }));
      EXPECT_TRUE(WaitUntil([&] { return log.Contains("client " + p + " is disconnect"); }));
      broker.Start();
    }
  }

  // A non-zero result is logged with the topic and the masked body, and dropped.
  Peer sender(broker.endpoint());
  ASSERT_FALSE(sender.Connect());
  // The token value must appear masked in the log line and nowhere in raw form.
  ASSERT_FALSE(sender.Publish(p + "/in/bad", R"({"token":"s3cret"})"));
  EXPECT_TRUE(received(p + "/in/bad"));
  EXPECT_TRUE(WaitUntil([&] {
    return log.Contains("[MIDDLEWARE-MQTT] client " + p + " process return code 7, topic:" + p +
                        "/in/bad, body:{\\\"token\\\":\\\"***\\\"}");
  }));
  EXPECT_FALSE(log.Contains("s3cret"));

  // A body nested past any walk is logged by its length, and the client goes on.
  ASSERT_FALSE(sender.Publish(p + "/in/bad", std::string(400000, '[') + std::string(400000, ']')));
  // 800000 bytes of nesting are logged only by their length, and the following message shows the
  // event loop still runs.
  EXPECT_TRUE(WaitUntil([&] {
    return log.Contains("[MIDDLEWARE-MQTT] client " + p + " process return code 7, topic:" + p +
                        "/in/bad, body:(800000 bytes)");
  }));
  ASSERT_FALSE(sender.Publish(p + "/in/after", "{}"));
  EXPECT_TRUE(received(p + "/in/after"));
}

}  // namespace
}  // namespace record::system::middleware::mqtt
