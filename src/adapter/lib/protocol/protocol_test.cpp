/*
 * Checks the protocol's encoders and decoders byte for byte, then drives real sends through a
 * shared broker. The pack tests compare whole bodies, so they fix key order, escaping and which
 * keys are left out. The bus tests give each test a unique application name. A Peer subscribes to
 * that name's topics and to the sign-on input, and the code under test gets a ReplyBus listening
 * on the name's "res" topics. Synchronous requests run on a second thread while the test thread
 * plays the answering application.
 */
#include "adapter/lib/protocol/protocol.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/support/bus/bus.h"
#include "tests/support/log_capture.h"
#include "tests/support/mqtt/mqtt.h"

namespace adapter::lib::protocol {
namespace {

using tests::support::LogCapture;
using tests::support::bus::ReplyBus;
using tests::support::mqtt::Endpoint;
using tests::support::mqtt::Peer;
using tests::support::mqtt::Received;
using tests::support::mqtt::SharedBroker;
using tests::support::mqtt::UniqueName;

// The head fields are never set, so ts and ver go out as 0 and token as an empty string. The
// "ignored" topic argument shows the report still lands on the fixed state topic.
TEST(StateReportTest, OnlineAndOfflineBodies) {
  APPStateInfo info;
  info.State = "online";
  info.Name = "record";
  mqtt::Message msg;
  auto body = info.PackMQTTMsg("ignored", &msg);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, R"({"primative":"AppStateReport","ts":0,"ver":0,"token":"","state":"online",)"
                   R"("app_name":"record"})");
  EXPECT_EQ(msg.Topic, "/app/quarn/state/AppStateReport");

  info.State = "offline";
  EXPECT_EQ(info.PackMQTTMsg("", &msg).value(),
            R"({"primative":"AppStateReport","ts":0,"ver":0,"token":"","state":"offline",)"
            R"("app_name":"record"})");
}

TEST(PackTest, TextsAreEscapedAsThePlatformWriterDoes) {
  struct Case {
    std::string text, json;
  };
  const Case cases[] = {
      {"http://10.0.0.5:8080/#/index?a=1&b=<2>",
       R"(http://10.0.0.5:8080/#/index?a=1\u0026b=\u003c2\u003e)"},
      {"q\"b\\s/", R"(q\"b\\s/)"},
      {"\n\r\t\b\f\x01\x1f", R"(\n\r\t\b\f\u0001\u001f)"},
      {"教室\xE2\x80\xA8\xE2\x80\xA9", "教室\\u2028\\u2029"},
      {"a\xff"
       "b\xc3",
       R"(a\ufffdb\ufffd)"},
  };
  for (const auto& c : cases) {
    GetRecordIndexUrlResp resp;
    resp.IndexUrl = c.text;
    EXPECT_EQ(resp.PackMQTTMsg().value(), R"({"ret":0,"index_url":")" + c.json + R"("})") << c.json;
  }
}

// There is one message per shape of body: a request with "res", a reply with a nested user, a
// request that also carries "ret", one with only "res", one whose empty "res" is left out to give
// "{}", and a plain reply. Optional user fields never set are written as null, not left out.
TEST(PackTest, EveryMessageInItsKeyOrder) {
  GetRecordReq rec;
  rec.ResponseTopicBase = "/other/res/";
  rec.TeacherSn = "T01";
  rec.TeacherName = "王老师";
  rec.CourseName = "数学";
  rec.SpaceID = 3;
  rec.SpaceLocation = "101";
  LoginResp login;
  login.Ret = 2;
  login.Token = "tk";
  login.Expire = 7200;
  login.Datetime = "2024-09-29 15:06:50";
  login.User.ID = 7;
  login.User.Privilege = "9001,9008";
  login.User.Priority = 1;
  login.User.Phone = "138";
  login.User.Name = "n";
  login.User.Type = 1;
  RefreshByTokenReq refresh;
  refresh.ResponseTopicBase = "/record/res/";
  refresh.Token = "old";
  GetSSOUrlIndexReq sso_index;
  sso_index.ResponseTopicBase = "/record/res/";
  GetRecordUrlIndexReq index;
  GetSSOIndexUrlResp sso_index_resp;
  sso_index_resp.IndexUrl = "u";

  struct Case {
    IAppMsg* msg;
    std::string primitive, body;
  };
  const Case cases[] = {
      {&rec, "GetRecordReq",
       R"({"res":"/other/res/","teacher_sn":"T01","teacher_name":"王老师","course_name":"数学",)"
       R"("space_id":3,"space_location":"101"})"},
      {&login, "LoginRsp",
       R"({"ret":2,"token":"tk","expire":7200,"datetime":"2024-09-29 15:06:50","user":{"id":7,)"
       R"("privilege_list":"9001,9008","priority":1,"ic_card":null,"phone":"138","name":"n",)"
       R"("login_name":null,"sn":null,"type":1}})"},
      {&refresh, "RefreshByTokenReq", R"({"res":"/record/res/","ret":0,"token":"old"})"},
      {&sso_index, "PrimitiveGetSSOIndexUrlReq", R"({"res":"/record/res/"})"},
      {&index, "GetRecordIndexUrlReq", "{}"},
      {&sso_index_resp, "PrimitiveGetSSOIndexUrlResp", R"({"ret":0,"index_url":"u"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.msg->GetPrimitive(), "");
    EXPECT_EQ(c.msg->PackMQTTMsg().value(), c.body);
    EXPECT_EQ(c.msg->GetPrimitive(), c.primitive);
  }
}

// "Teacher_SN" reaches TeacherSn only through the case-insensitive match. The null course_name
// leaves the field empty, and "extra" with its nested values is skipped. Absent keys keep their
// defaults: the null ic_card and the absent sn both stay nullopt.
TEST(UnmarshalTest, ReadsAsThePlatformReaderDoes) {
  GetRecordReq req;
  ASSERT_FALSE(Unmarshal(R"({"res":"/other/res/","Teacher_SN":"T01","teacher_name":"王",)"
                         R"("space_id":12,"extra":[1,{}],"course_name":null})",
                         &req));
  EXPECT_EQ(req.ResponseTopicBase, "/other/res/");
  EXPECT_EQ(req.TeacherSn, "T01");
  EXPECT_EQ(req.TeacherName, "王");
  EXPECT_EQ(req.CourseName, "");
  EXPECT_EQ(req.SpaceID, 12);
  EXPECT_EQ(req.SpaceLocation, "");

  LoginResp resp;
  ASSERT_FALSE(Unmarshal(R"({"ret":1,"token":"t","expire":60,"user":{"id":3,"ic_card":null,)"
                         R"("phone":"1","login_name":"alice","type":2}})",
                         &resp));
  EXPECT_EQ(resp.Ret, 1);
  EXPECT_EQ(resp.Token, "t");
  EXPECT_EQ(resp.Expire, 60);
  EXPECT_EQ(resp.User.ID, 3);
  EXPECT_EQ(resp.User.IcCard, std::nullopt);
  EXPECT_EQ(resp.User.Phone, "1");
  EXPECT_EQ(resp.User.LoginName, "alice");
  EXPECT_EQ(resp.User.Sn, std::nullopt);
  EXPECT_EQ(resp.User.Type, 2);
}

// Every body here is refused with a message in the platform reader's wording. A truncated body
// reports the byte one past its end: the unterminated body is 21 bytes, so byte 22, and the empty
// body gives byte 1. A string or a fraction is not accepted for an int64 field. 4294967296
// overflows the int32 user type, and the error names the dotted path user.type.
TEST(UnmarshalTest, RefusesWhatIsNotARecord) {
  struct Case {
    std::string body, error;
  };
  const Case cases[] = {
      {"null", "json: cannot unmarshal null into an object"},
      {"[]", "json: cannot unmarshal array into an object"},
      {"\"x\"", "json: cannot unmarshal string into an object"},
      {"{\"teacher_sn\":\"secret", "json: syntax error at byte 22"},
      {"", "json: syntax error at byte 1"},
      {R"({"space_id":"5"})", "json: cannot unmarshal string into field space_id of type int64"},
      {R"({"space_id":1.5})", "json: cannot unmarshal number into field space_id of type int64"},
      {R"({"teacher_sn":5})", "json: cannot unmarshal number into field teacher_sn of type string"},
  };
  for (const auto& c : cases) {
    GetRecordReq req;
    EXPECT_EQ(Unmarshal(c.body, &req).Message(), c.error) << c.body;
  }
  LoginResp resp;
  EXPECT_EQ(Unmarshal(R"({"user":{"type":4294967296}})", &resp).Message(),
            "json: cannot unmarshal number into field user.type of type int32");
}

// Unpack returns an empty error on success and a set one on failure, and the failure is also
// logged at warning level. The checked log text must match the logger's wording exactly; "nope"
// fails at byte 2, its "o".
TEST(UnpackTest, DecodesTheHeadAndLogsAFailure) {
  LogCapture log;
  MsgHead head;
  ASSERT_FALSE(head.Unpack(R"({"primative":"AppStateReport","ts":17,"ver":3,"token":"t"})"));
  EXPECT_EQ(head.Primitive, "AppStateReport");
  EXPECT_EQ(head.SignTime, 17);
  EXPECT_EQ(head.ProtocolVer, 3);
  EXPECT_EQ(head.Token, "t");
  EXPECT_TRUE(head.Unpack("nope"));
  EXPECT_TRUE(
      log.Contains("level=warning msg=\"umpakc msg failed, err:json: invalid JSON at byte 2\""));
}

// Messages as a peer on the shared broker receives them.
class OnTheBusTest : public ::testing::Test {
 protected:
  // A fresh endpoint and a unique application name per test keep tests that share one broker from
  // seeing each other's messages. The peer subscribes before the bus is built, so it is listening
  // before anything is sent.
  void SetUp() override {
    e_ = SharedBroker();
    app_ = UniqueName();
    peer_ = std::make_unique<Peer>(e_);
    ASSERT_FALSE(peer_->Connect());
    ASSERT_FALSE(peer_->Subscribe("/" + app_ + "/#"));
    ASSERT_FALSE(peer_->Subscribe("/sso/input/#"));
    // ReplyBus gives null when it cannot subscribe to the res topics; synchronous requests need
    // that subscription to receive their replies.
    bus_ = ReplyBus(e_, "/" + app_ + "/res/#");
    ASSERT_TRUE(bus_) << "no subscription to /" << app_ << "/res/#";
  }

  std::optional<Received> Got(const std::string& topic) { return peer_->WaitForTopic(topic); }

  // The request the peer received with this "res", answered with reply.
  std::optional<Received> Answer(const std::string& marker, const std::string& reply_primitive) {
    // Requests are matched by a marker in their body, because the sequence id in the topic is what
    // the answer has to learn.
    auto r = peer_->WaitFor([&](const Received& m) {
      return m.topic.starts_with("/sso/input/") && m.payload.find(marker) != std::string::npos;
    });
    if (r) {
      // "/sso/input/" is 11 characters, so the id is the segment after it:
      // "/sso/input/2/RefreshByTokenReq" gives "2". The answer goes to this test's res prefix plus
      // that id and the reply primitive, with an empty object as body.
      const std::string id = r->topic.substr(11, r->topic.find('/', 11) - 11);
      EXPECT_FALSE(peer_->Publish("/" + app_ + "/res/" + id + "/" + reply_primitive, "{}"));
    }
    return r;
  }

  LogCapture log_;
  Endpoint e_;
  std::string app_;
  std::unique_ptr<mqtt::Bus> bus_;
  std::unique_ptr<Peer> peer_;
};

// A reply is published on the prefix, the id and the message's own primitive. It is not retained,
// unlike the state report.
TEST_F(OnTheBusTest, RepliesGoToTheRequestersPrefix) {
  GetRecordResp record;
  record.Record = "20240929150650";
  ASSERT_EQ(SendResponseAppMessage("/" + app_ + "/res/", "42", record, *bus_), 0);
  auto got = Got("/" + app_ + "/res/42/GetRecordResp");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, R"({"ret":0,"Record":"20240929150650"})");
  EXPECT_FALSE(got->retained);

  GetRecordIndexUrlResp index;
  index.IndexUrl = "http://10.0.0.5:8080";
  ASSERT_EQ(SendResponseAppMessage("/" + app_ + "/res/", "7", index, *bus_), 0);
  got = Got("/" + app_ + "/res/7/GetRecordIndexUrlResp");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, R"({"ret":0,"index_url":"http://10.0.0.5:8080"})");
}

// A prefix holding + or # makes a topic that cannot be published, so the send returns -1 and logs
// the dropped topic with its reason, quotes escaped as the log writes them. The empty prefix gives
// a topic with no leading slash, which the peer must subscribe to separately.
TEST_F(OnTheBusTest, AnEmptyPrefixGivesTheBareIdAndAWildcardOneIsDropped) {
  GetRecordResp record;
  EXPECT_EQ(SendResponseAppMessage("/" + app_ + "/+/", "1", record, *bus_), -1);
  EXPECT_EQ(SendResponseAppMessage("/" + app_ + "/#", "1", record, *bus_), -1);
  EXPECT_TRUE(log_.Contains("drop msg on topic \\\"/" + app_ +
                            "/+/1/GetRecordResp\\\": "
                            "wildcard in topic"));

  // A peer listening on the bare topic: it has no leading "/".
  const std::string id = UniqueName("id");
  ASSERT_FALSE(peer_->Subscribe(id + "/#"));
  ASSERT_EQ(SendResponseAppMessage("", id, record, *bus_), 0);
  auto got = Got(id + "/GetRecordResp");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, R"({"ret":0,"Record":""})");
  // The link survived the refused topics.
  ASSERT_EQ(SendResponseAppMessage("/" + app_ + "/res/", "2", record, *bus_), 0);
  EXPECT_TRUE(Got("/" + app_ + "/res/2/GetRecordResp"));
}

// The expected ids 1, 2 and 3 rely on this test's own fresh bus, with the cases sending one
// request each in order. Each send runs on another thread because it blocks until the answer
// arrives. The first body also shows the password escaped as the writer does.
TEST_F(OnTheBusTest, RequestsGoToTheSignOnInputWithTheirSequenceId) {
  const std::string res = "/" + app_ + "/res/";
  struct Case {
    std::function<std::unique_ptr<IAppMsg>()> make;
    std::string reply, topic, body;
  };
  const Case cases[] = {
      {[&] {
         auto m = std::make_unique<LoginReq>();
         m->ResponseTopicBase = res;
         m->User = "alice";
         m->Pwd = "p&<w>";
         return m;
       },
       "LoginRsp", "/sso/input/1/LoginReq",
       R"({"res":")" + res + R"(","user":"alice","pwd":"p\u0026\u003cw\u003e"})"},
      {[&] {
         auto m = std::make_unique<RefreshByTokenReq>();
         m->ResponseTopicBase = res;
         m->Token = "old-token";
         return m;
       },
       "LoginRsp", "/sso/input/2/RefreshByTokenReq",
       R"({"res":")" + res + R"(","ret":0,"token":"old-token"})"},
      {[&] {
         auto m = std::make_unique<GetSSOUrlIndexReq>();
         m->ResponseTopicBase = res;
         return m;
       },
       "PrimitiveGetSSOIndexUrlResp", "/sso/input/3/PrimitiveGetSSOIndexUrlReq",
       R"({"res":")" + res + R"("})"},
  };
  for (const auto& c : cases) {
    auto msg = c.make();
    topic::Value to;
    to.AppName = "sso";
    to.Direction = "input";
    auto call = std::async(std::launch::async,
                           [&] { return SendSyncRequestMessage(&to, *msg, c.reply, *bus_); });
    auto req = Answer(c.body, c.reply);
    ASSERT_TRUE(req) << c.topic;
    EXPECT_EQ(req->topic, c.topic);
    EXPECT_EQ(req->payload, c.body);
    // call.get() comes after Answer because the send cannot return before the peer replies.
    auto reply = call.get();
    ASSERT_TRUE(reply.has_value()) << c.topic;
    EXPECT_EQ(reply->Primitive, c.reply);
    // The send writes the request's primitive into the target value it was given.
    EXPECT_EQ(to.Primitive, msg->GetPrimitive());
  }
}

}  // namespace
}  // namespace adapter::lib::protocol
