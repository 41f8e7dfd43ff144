/*
 * Encodes and decodes the bus's application messages. Request and response records write res
 * (omitted when empty) and, for responses, ret, then their own fields in a fixed order through
 * ObjectWriter. The Unmarshal overloads parse the body as an object and read the same keys back
 * with tools::json readers. State reports and MsgHead go through the adapter's tag-driven codec,
 * whose fields JSONFields registers. The two send functions pack a message and hand it to the bus,
 * building the topic from the primitive that packing set.
 */
#include "adapter/lib/protocol/protocol.h"

#include <fmt/format.h>

#include "adapter/lib/protocol/json_text.h"
#include "adapter/lib/system/utils/json/json.h"
#include "platform/log/log.h"
#include "tools/json/json.h"

namespace adapter::lib::protocol {

namespace {

ObjectWriter& WriteHead(ObjectWriter& w, const APPMsgHead& h) {
  return w.StrOmitEmpty("res", h.ResponseTopicBase);
}

// ret is always written, even when it is 0.
ObjectWriter& WriteHead(ObjectWriter& w, const APPRespMsgHead& h) {
  return w.StrOmitEmpty("res", h.ResponseTopicBase).Int("ret", h.Ret);
}

using tools::json::ObjectReader;

void ReadHead(ObjectReader& r, APPMsgHead* h) { r.Read("res", &h->ResponseTopicBase); }

void ReadHead(ObjectReader& r, APPRespMsgHead* h) {
  r.Read("res", &h->ResponseTopicBase).Read("ret", &h->Ret);
}

// Optional members that are absent are written as null; for example, an empty Phone gives
// "phone":null. The keys match those ReadJSON reads, so a LoginResp user survives a round trip.
std::string UserJSON(const LoginUserInfo& u) {
  return ObjectWriter()
      .Int("id", u.ID)
      .Str("privilege_list", u.Privilege)
      .Int("priority", u.Priority)
      .NullableStr("ic_card", u.IcCard)
      .NullableStr("phone", u.Phone)
      .Str("name", u.Name)
      .NullableStr("login_name", u.LoginName)
      .NullableStr("sn", u.Sn)
      .Int("type", u.Type)
      .Finish();
}

// Parses body and runs read over it; the first error wins.
template <class Read>
platform::Error Decode(std::string_view body, Read read) {
  // The parse and object-kind check come first, so the reader only ever sees an object.
  nlohmann::json j;
  if (platform::Error err = ParseObject(body, &j)) return err;
  return tools::json::ReadObject(j, "", kBusJSON, read);
}

}  // namespace

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, LoginUserInfo* v) {
  return tools::json::ReadObject(j, path, kBusJSON, [&](ObjectReader& u) {
    u.Read("id", &v->ID)
        .Read("privilege_list", &v->Privilege)
        .Read("priority", &v->Priority)
        .Read("ic_card", &v->IcCard)
        .Read("phone", &v->Phone)
        .Read("name", &v->Name)
        .Read("login_name", &v->LoginName)
        .Read("sn", &v->Sn)
        .Read("type", &v->Type);
  });
}

// The report messages go through the adapter's own codec.
namespace json = system::utils::json;

void JSONFields(json::Fields<PrimitiveInfo>& f) {
  // The wire key is spelled primative. This is the same body member the router reads a primitive
  // from when the topic lacks one.
  f.Field<&PrimitiveInfo::Primitive>("Primitive", R"(json:"primative")");
}

void JSONFields(json::Fields<Auth>& f) {
  f.Field<&Auth::SignTime>("SignTime", R"(json:"ts")")
      .Field<&Auth::ProtocolVer>("ProtocolVer", R"(json:"ver")")
      .Field<&Auth::Token>("Token", R"(json:"token")");
}

void JSONFields(json::Fields<MsgHead>& f) {
  f.Embed<PrimitiveInfo>("PrimitiveInfo").Embed<Auth>("Auth");
}

void JSONFields(json::Fields<APPStateInfo>& f) {
  f.Embed<MsgHead>("MsgHead")
      .Field<&APPStateInfo::State>("State", R"(json:"state")")
      .Field<&APPStateInfo::Name>("Name", R"(json:"app_name")");
}

platform::Result<std::string> MsgHead::PackMQTTMsg(std::string_view topic, mqtt::Message* msg) {
  // The topic is stored only when a message is given; the body is the same either way.
  if (msg != nullptr) msg->Topic = std::string(topic);
  return json::Marshal(*this);
}

platform::Error MsgHead::Unpack(std::string_view body) {
  platform::Error err = json::Unmarshal(body, this);
  if (err) platform::log::Warnf("umpakc msg failed, err:{}", err);
  return err;
}

// The topic argument is ignored: the primitive and the topic are always the fixed state-report
// ones.
platform::Result<std::string> APPStateInfo::PackMQTTMsg(std::string_view, mqtt::Message* msg) {
  Primitive = std::string(kAppStateReport);
  if (msg != nullptr) msg->Topic = std::string(kAppStateTopic);
  return json::Marshal(*this);
}

platform::Result<std::string> GetRecordReq::PackMQTTMsg() {
  // The primitive is not written into the body. It is set so that GetPrimitive gives the topic's
  // last segment when the message is sent.
  Primitive = std::string(kGetRecordReq);
  ObjectWriter w;
  return WriteHead(w, *this)
      .Str("teacher_sn", TeacherSn)
      .Str("teacher_name", TeacherName)
      .Str("course_name", CourseName)
      .Int("space_id", SpaceID)
      .Str("space_location", SpaceLocation)
      .Finish();
}

platform::Result<std::string> GetRecordResp::PackMQTTMsg() {
  Primitive = std::string(kGetRecordResp);
  ObjectWriter w;
  return WriteHead(w, *this).Str("Record", Record).Finish();
}

platform::Result<std::string> GetRecordUrlIndexReq::PackMQTTMsg() {
  Primitive = std::string(kGetRecordIndexUrlReq);
  ObjectWriter w;
  return WriteHead(w, *this).Finish();
}

platform::Result<std::string> GetRecordIndexUrlResp::PackMQTTMsg() {
  Primitive = std::string(kGetRecordIndexUrlResp);
  ObjectWriter w;
  return WriteHead(w, *this).Str("index_url", IndexUrl).Finish();
}

platform::Result<std::string> LoginReq::PackMQTTMsg() {
  Primitive = std::string(kLoginReq);
  ObjectWriter w;
  return WriteHead(w, *this).Str("user", User).Str("pwd", Pwd).Finish();
}

platform::Result<std::string> LoginResp::PackMQTTMsg() {
  // The qualified member and the cast both select the APPRespMsgHead part, so the response
  // overload writes both res and ret.
  APPRespMsgHead::Primitive = std::string(kLoginRsp);
  ObjectWriter w;
  return WriteHead(w, static_cast<const APPRespMsgHead&>(*this))
      .Str("token", Token)
      .Int("expire", Expire)
      .Str("datetime", Datetime)
      .Raw("user", UserJSON(User))
      .Finish();
}

platform::Result<std::string> RefreshByTokenReq::PackMQTTMsg() {
  Primitive = std::string(kRefreshByTokenReq);
  ObjectWriter w;
  return WriteHead(w, *this).Str("token", Token).Finish();
}

platform::Result<std::string> GetSSOUrlIndexReq::PackMQTTMsg() {
  Primitive = std::string(kGetSSOIndexUrlReq);
  ObjectWriter w;
  return WriteHead(w, *this).Finish();
}

platform::Result<std::string> GetSSOIndexUrlResp::PackMQTTMsg() {
  Primitive = std::string(kGetSSOIndexUrlResp);
  ObjectWriter w;
  return WriteHead(w, *this).Str("index_url", IndexUrl).Finish();
}

platform::Error Unmarshal(std::string_view body, APPStateInfo* out) {
  // State reports are read as flat keys, the same names the tag codec writes for the embedded
  // head.
  return Decode(body, [&](ObjectReader& r) {
    r.Read("primative", &out->Primitive)
        .Read("ts", &out->SignTime)
        .Read("ver", &out->ProtocolVer)
        .Read("token", &out->Token)
        .Read("state", &out->State)
        .Read("app_name", &out->Name);
  });
}

platform::Error Unmarshal(std::string_view body, GetRecordReq* out) {
  return Decode(body, [&](ObjectReader& r) {
    ReadHead(r, static_cast<APPMsgHead*>(out));
    r.Read("teacher_sn", &out->TeacherSn)
        .Read("teacher_name", &out->TeacherName)
        .Read("course_name", &out->CourseName)
        .Read("space_id", &out->SpaceID)
        .Read("space_location", &out->SpaceLocation);
  });
}

platform::Error Unmarshal(std::string_view body, GetRecordResp* out) {
  return Decode(body, [&](ObjectReader& r) {
    ReadHead(r, static_cast<APPRespMsgHead*>(out));
    r.Read("Record", &out->Record);
  });
}

platform::Error Unmarshal(std::string_view body, GetRecordUrlIndexReq* out) {
  return Decode(body, [&](ObjectReader& r) { ReadHead(r, static_cast<APPMsgHead*>(out)); });
}

platform::Error Unmarshal(std::string_view body, GetRecordIndexUrlResp* out) {
  return Decode(body, [&](ObjectReader& r) {
    ReadHead(r, static_cast<APPRespMsgHead*>(out));
    r.Read("index_url", &out->IndexUrl);
  });
}

platform::Error Unmarshal(std::string_view body, LoginReq* out) {
  return Decode(body, [&](ObjectReader& r) {
    ReadHead(r, static_cast<APPMsgHead*>(out));
    r.Read("user", &out->User).Read("pwd", &out->Pwd);
  });
}

platform::Error Unmarshal(std::string_view body, LoginResp* out) {
  return Decode(body, [&](ObjectReader& r) {
    ReadHead(r, static_cast<APPRespMsgHead*>(out));
    r.Read("token", &out->Token)
        .Read("expire", &out->Expire)
        .Read("datetime", &out->Datetime)
        .Read("user", &out->User);
  });
}

platform::Error Unmarshal(std::string_view body, RefreshByTokenReq* out) {
  return Decode(body, [&](ObjectReader& r) {
    ReadHead(r, static_cast<APPRespMsgHead*>(out));
    r.Read("token", &out->Token);
  });
}

platform::Error Unmarshal(std::string_view body, GetSSOUrlIndexReq* out) {
  return Decode(body, [&](ObjectReader& r) { ReadHead(r, static_cast<APPMsgHead*>(out)); });
}

platform::Error Unmarshal(std::string_view body, GetSSOIndexUrlResp* out) {
  return Decode(body, [&](ObjectReader& r) {
    ReadHead(r, static_cast<APPRespMsgHead*>(out));
    r.Read("index_url", &out->IndexUrl);
  });
}

RetCode SendResponseAppMessage(std::string_view prefix, std::string_view id, IAppMsg& msg,
                               mqtt::Bus& bus) {
  // These records hold only texts and integers: encoding does not fail.
  std::string body = msg.PackMQTTMsg().value_or("");
  // Example: prefix "/sso/res/", id "1" and primitive LoginRsp give /sso/res/1/LoginRsp. The
  // message is published with retained false.
  std::string topic = fmt::format("{}{}/{}", prefix, id, msg.GetPrimitive());
  // "res" comes from the requester; the bus drops (and logs) a topic that
  // cannot be published, so a wildcard there never reaches the broker.
  return bus.PublishMessage({std::move(topic), std::move(body), false});
}

platform::Result<mqtt::ResMsg> SendSyncRequestMessage(topic::Value* value, IAppMsg& msg,
                                                      std::string_view reply_primitive,
                                                      mqtt::Bus& bus) {
  std::string body = msg.PackMQTTMsg().value_or("");
  // The primitive goes into the topic value so the bus can build the request topic. A null value
  // is passed on as it is, and the bus refuses it.
  if (value != nullptr) value->Primitive = msg.GetPrimitive();
  return bus.SendSyncRequestMessage(value, std::move(body), reply_primitive);
}

}  // namespace adapter::lib::protocol
