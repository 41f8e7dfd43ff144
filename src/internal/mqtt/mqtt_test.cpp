/*
 * Runs MqttClient against a broker and a peer that the test owns, with configuration written to a
 * temporary directory. The fixture builds the bus, the client and a save function that records
 * each call and can be made to fail. It then waits for the client's online report. Each test
 * publishes requests through the peer and checks reply topics, payloads, retained flags, log lines
 * and the recorded saves.
 */
#include "internal/mqtt/mqtt.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/mqtt/mqtt.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace internal::mqtt {
namespace {

using namespace std::chrono_literals;
using tests::support::LogCapture;
using tests::support::TempDir;
using tests::support::mqtt::Broker;
using tests::support::mqtt::Peer;
using tests::support::mqtt::Received;

// The exact JSON of the retained online report, compared byte for byte, so field order matters.
constexpr const char* kOnline =
    R"({"primative":"AppStateReport","ts":0,"ver":0,"token":"","state":"online",)"
    R"("app_name":"record"})";

// The handler logs after it has replied.
bool LogSoon(const LogCapture& log, const std::string& text) {
  // Polls the captured log for up to five seconds, since handlers log after replying, on the bus's
  // threads.
  return tests::support::WaitUntil([&] { return log.Contains(text); }, std::chrono::seconds(5));
}

// One captured call of the save function, with its fields in argument order.
struct SaveCall {
  std::string teacher_sn, teacher_name, course_name, space_name;
  int64_t space_id;
};

// The service on a broker of the test's own (it answers everything on
// "/record/input/#"), with its configuration in a file of the test's own.
class MqttClientTest : public ::testing::Test {
 protected:
  // The loader searches the per-test temporary directory, so each test reads only its own file.
  MqttClientTest() : dir_("mqtt_client_") { cfg_.AddConfigPath(dir_.path().string()); }

  void SetUp() override {
    WriteConfig("http://10.0.0.5:8080");
    // Read returns an error value, so false here means the file was read.
    ASSERT_FALSE(cfg_.Read());
    adapter::lib::mqtt::Options o;
    o.port = broker_.port();
    bus_ = std::make_unique<adapter::lib::mqtt::Bus>(o);
    // The save function runs on bus threads, so it records each call under mu_. It returns a fixed
    // number unless fail_save_ is set.
    client_ = std::make_unique<MqttClient>(
        [this](std::string_view sn, std::string_view name, std::string_view course,
               std::string_view space, int64_t space_id) -> platform::Result<std::string> {
          std::lock_guard lk(mu_);
          saved_.push_back({std::string(sn), std::string(name), std::string(course),
                            std::string(space), space_id});
          if (fail_save_) return platform::Fail("db down");
          return "20240929150650";
        },
        bus_.get(), &cfg_);
    ASSERT_TRUE(client_->Init());
    peer_ = std::make_unique<Peer>(broker_.endpoint());
    ASSERT_FALSE(peer_->Connect());
    // Subscribing to "#" lets the peer see every message, including replies that no test expects.
    ASSERT_FALSE(peer_->Subscribe("#"));
    client_->Run();
    // The hello goes out after the subscriptions: the service is ready.
    ASSERT_TRUE(peer_->WaitForTopic("/app/quarn/state/AppStateReport"));
  }

  // The broker host comes from the fixture's broker. The frontend value is what index requests are
  // answered with.
  void WriteConfig(const std::string& frontend) {
    std::ofstream(dir_.path() / "config.yaml")
        << "mqtt:\n  broker: " << broker_.host() << "\n  password: quarn_test\n"
        << "project:\n  frontend: " << frontend << "\n";
  }

  // Publishes body to topic and returns what WaitForTopic gives for reply_topic.
  std::optional<Received> Ask(const std::string& topic, const std::string& body,
                              const std::string& reply_topic) {
    EXPECT_FALSE(peer_->Publish(topic, body));
    return peer_->WaitForTopic(reply_topic);
  }

  std::vector<SaveCall> Saved() {
    std::lock_guard lk(mu_);
    return saved_;
  }

  // Members are destroyed in reverse order, so the peer, client and bus go before the config,
  // directory and broker, and the log capture goes last.
  LogCapture log_;
  Broker broker_;
  TempDir dir_;
  platform::config::Loader cfg_;
  std::unique_ptr<adapter::lib::mqtt::Bus> bus_;
  std::unique_ptr<MqttClient> client_;
  std::unique_ptr<Peer> peer_;
  std::mutex mu_;  // guards saved_ and fail_save_
  std::vector<SaveCall> saved_;
  bool fail_save_ = false;
};

TEST_F(MqttClientTest, AnnouncesItselfOnlineRetainedAndHearsItsOwnReport) {
  // A peer that connects after the hello was sent still receives it, because it was retained.
  Peer late(broker_.endpoint());
  ASSERT_FALSE(late.Connect());
  ASSERT_FALSE(late.Subscribe("/app/quarn/state/#"));
  auto state = late.WaitForTopic("/app/quarn/state/AppStateReport");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->retained);
  EXPECT_EQ(state->payload, kOnline);
  // The bus logs the client id as the per-process name followed by "_0".
  EXPECT_TRUE(log_.Contains("client id:record" + std::to_string(::getpid()) + "_0\\n"));
  EXPECT_TRUE(LogSoon(log_, "level=info msg=\"recv app :record state:online\""));
}

TEST_F(MqttClientTest, RecordRequestIsAnsweredOnTheRequestersPrefix) {
  struct Case {
    std::string body, reply_topic;
  };
  // With "res" the reply goes under that prefix. Without it, the reply goes to the bare
  // "ID/GetRecordResp".
  const Case cases[] = {
      {R"({"res":"/other/res/","teacher_sn":"T01","teacher_name":"王老师","course_name":"数学",)"
       R"("space_id":3,"space_location":"101教室"})",
       "/other/res/42/GetRecordResp"},
      {R"({"teacher_sn":"T02"})", "42/GetRecordResp"},
  };
  for (const auto& c : cases) {
    auto reply = Ask("/record/input/42/GetRecordReq", c.body, c.reply_topic);
    ASSERT_TRUE(reply) << c.reply_topic;
    // Both requests get the fixed number from the fixture's save function.
    EXPECT_EQ(reply->payload, R"({"ret":0,"Record":"20240929150650"})");
    EXPECT_FALSE(reply->retained);
  }
  auto saved = Saved();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].teacher_sn, "T01");
  EXPECT_EQ(saved[0].teacher_name, "王老师");
  EXPECT_EQ(saved[0].course_name, "数学");
  EXPECT_EQ(saved[0].space_name, "101教室");
  EXPECT_EQ(saved[0].space_id, 3);
  EXPECT_EQ(saved[1].teacher_sn, "T02");
  // Fields missing from the request body arrive as empty strings.
  EXPECT_EQ(saved[1].teacher_name, "");
}

TEST_F(MqttClientTest, FailedRecordIsStillAnsweredWithAnEmptyNumber) {
  {
    std::lock_guard lk(mu_);
    // Set under the lock, because the save function reads it on a bus thread.
    fail_save_ = true;
  }
  auto reply =
      Ask("/record/input/8/GetRecordReq", R"({"res":"/other/res/"})", "/other/res/8/GetRecordResp");
  ASSERT_TRUE(reply);
  // The reply's ret stays 0. The failure shows only in the empty Record and in the logs, where the
  // handler's -1 appears.
  EXPECT_EQ(reply->payload, R"({"ret":0,"Record":""})");
  EXPECT_TRUE(log_.Contains("level=error msg=\"create record failed, err:db down\""));
  EXPECT_TRUE(LogSoon(log_, R"(process cmd:GetRecordReq, data:{\"res\":\"/other/res/\"} failed, )"
                            R"(ret:-1)"));
}

TEST_F(MqttClientTest, IndexRequestGivesTheFrontEndOfTheMoment) {
  const std::string body = R"({"primative":"GetRecordIndexUrlReq","res":"/other/res/"})";
  // The topic names no request, yet the index handler answers, so here the request name comes from
  // the body's "primative" field.
  auto reply = Ask("/record/input/5", body, "/other/res/5/GetRecordIndexUrlResp");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, R"({"ret":0,"index_url":"http://10.0.0.5:8080"})");

  // Rewriting and rereading the configuration changes the answer without restarting the client.
  WriteConfig("http://10.0.0.9:9090");
  ASSERT_FALSE(cfg_.Read());
  // Clear drops the earlier reply so the next wait sees only the new one.
  peer_->Clear();
  reply = Ask("/record/input/6/GetRecordIndexUrlReq", R"({"res":"/other/res/"})",
              "/other/res/6/GetRecordIndexUrlResp");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, R"({"ret":0,"index_url":"http://10.0.0.9:9090"})");
}

TEST_F(MqttClientTest, RequestsItCannotServeGetNoReply) {
  struct Case {
    std::string topic, body, line;
  };
  const Case cases[] = {
      {"/record/input/1/GetRecordReq", "null",
       "unmarshal msg failed, err:json: cannot unmarshal null into an object"},
      {"/record/input/2/GetRecordIndexUrlReq", "null",
       "unmarshal msg failed, err:json: cannot unmarshal null into an object"},
      {"/record/input/3/AppStateReport", "null",
       "unmarshal msg failed, err:json: cannot unmarshal null into an object"},
      {"/record/input/4/GetRecordReq", R"({"space_id":"x"})",
       "unmarshal msg failed, err:json: cannot unmarshal string into field space_id"},
      {"/record/input/1/LoginReq", R"({"pwd":"x"})", "can not find msg:LoginReq process handler"},
  };
  // None of these gets a reply: the "null" bodies and the string space_id fail to parse before any
  // send, and LoginReq has no handler.
  for (const auto& c : cases) ASSERT_FALSE(peer_->Publish(c.topic, c.body));
  // Handled in order: once this is answered, the others have been handled.
  ASSERT_TRUE(Ask("/record/input/9/GetRecordIndexUrlReq", "{}", "9/GetRecordIndexUrlResp"));
  // Any other topic ending in "Resp" would mean one of the failing requests was answered.
  for (const auto& r : peer_->All()) {
    if (r.topic == "9/GetRecordIndexUrlResp") continue;
    EXPECT_FALSE(r.topic.ends_with("Resp")) << r.topic;
  }
  for (const auto& c : cases) EXPECT_TRUE(LogSoon(log_, c.line)) << c.line;
  // The bad space_id fails parsing before the save function is reached, so nothing is recorded.
  EXPECT_TRUE(Saved().empty());
}

}  // namespace
}  // namespace internal::mqtt
