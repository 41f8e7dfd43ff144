// The bus messages this system sends and receives, their heads, and the two
// ways of sending an application message: a reply to a request, and a
// synchronous request.
//
// Report messages (the application state) carry their primitive in the body
// key "primative" (spelled so on the wire). Application requests and replies
// carry it in the topic instead; their bodies hold the reply-topic base "res"
// (left out when empty) and, in replies, the result code "ret".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/lib/mqtt/mqtt.h"
#include "adapter/lib/topic/topic.h"
#include "platform/error.h"

namespace adapter::lib::protocol {

using RetCode = mqtt::RetCode;

inline constexpr std::string_view kAppStateReport = "AppStateReport";
inline constexpr std::string_view kGetRecordReq = "GetRecordReq";
inline constexpr std::string_view kGetRecordResp = "GetRecordResp";
inline constexpr std::string_view kGetRecordIndexUrlReq = "GetRecordIndexUrlReq";
inline constexpr std::string_view kGetRecordIndexUrlResp = "GetRecordIndexUrlResp";
inline constexpr std::string_view kLoginReq = "LoginReq";
inline constexpr std::string_view kLoginRsp = "LoginRsp";
inline constexpr std::string_view kRefreshByTokenReq = "RefreshByTokenReq";
inline constexpr std::string_view kGetSSOIndexUrlReq = "PrimitiveGetSSOIndexUrlReq";
inline constexpr std::string_view kGetSSOIndexUrlResp = "PrimitiveGetSSOIndexUrlResp";

// Every application publishes its state, retained, on this topic.
inline constexpr std::string_view kAppStateTopic = "/app/quarn/state/AppStateReport";

using APPState = std::string;
inline constexpr std::string_view kStateOnline = "online";
inline constexpr std::string_view kStateOffline = "offline";
using UserType = int32_t;

class IMsg {
 public:
  virtual ~IMsg() = default;
  // Fills msg's topic and returns the encoded body.
  virtual platform::Result<std::string> PackMQTTMsg(std::string_view topic, mqtt::Message* msg) = 0;
};

class IAppMsg {
 public:
  virtual ~IAppMsg() = default;
  // Empty until PackMQTTMsg has run.
  virtual std::string GetPrimitive() const = 0;
  // Sets the primitive to the message's own and encodes the message.
  virtual platform::Result<std::string> PackMQTTMsg() = 0;
};

struct PrimitiveInfo {
  std::string Primitive;  // "primative"
};

struct Auth {
  int64_t SignTime = 0;     // "ts"
  int32_t ProtocolVer = 0;  // "ver"
  std::string Token;        // "token"
};

// Head of report messages: "primative", "ts", "ver", "token", none left out.
struct MsgHead : PrimitiveInfo, Auth, IMsg {
  // Sets msg's topic and encodes the head alone.
  platform::Result<std::string> PackMQTTMsg(std::string_view topic, mqtt::Message* msg) override;
  // Decodes a report body into the head; a failure is logged and returned.
  platform::Error Unpack(std::string_view body);
};

// An application's state report: the head, then "state" and "app_name".
struct APPStateInfo : MsgHead {
  APPState State;       // "state"
  topic::APPName Name;  // "app_name"

  // The topic argument is ignored: the report always goes to kAppStateTopic.
  platform::Result<std::string> PackMQTTMsg(std::string_view topic, mqtt::Message* msg) override;
};

// Head of application requests; the primitive travels in the topic.
struct APPMsgHead : IAppMsg {
  std::string Primitive;          // not in the body
  std::string ResponseTopicBase;  // "res", left out when empty

  std::string GetPrimitive() const override { return Primitive; }
};

// Head of application replies: "res", then "ret", always written.
struct APPRespMsgHead : APPMsgHead {
  RetCode Ret = 0;  // "ret"
};

struct LoginUserInfo {
  int64_t ID = 0;                        // "id"
  std::string Privilege;                 // "privilege_list": comma-separated codes
  int64_t Priority = 0;                  // "priority"
  std::optional<std::string> IcCard;     // "ic_card"
  std::optional<std::string> Phone;      // "phone"
  std::string Name;                      // "name"
  std::optional<std::string> LoginName;  // "login_name"
  std::optional<std::string> Sn;         // "sn"
  UserType Type = 0;                     // "type"
};

struct LoginDataResp {
  std::string Token;     // "token"
  int64_t Expire = 0;    // "expire": lifetime of the token in seconds
  std::string Datetime;  // "datetime"
  LoginUserInfo User;    // "user"
};

// Another application asks for a record number.
struct GetRecordReq : APPMsgHead {
  std::string TeacherSn;      // "teacher_sn"
  std::string TeacherName;    // "teacher_name"
  std::string CourseName;     // "course_name"
  int64_t SpaceID = 0;        // "space_id"
  std::string SpaceLocation;  // "space_location"
  platform::Result<std::string> PackMQTTMsg() override;
};

struct GetRecordResp : APPRespMsgHead {
  std::string Record;  // "Record"
  platform::Result<std::string> PackMQTTMsg() override;
};

// Another application asks for this system's front-end address.
struct GetRecordUrlIndexReq : APPMsgHead {
  platform::Result<std::string> PackMQTTMsg() override;
};

struct GetRecordIndexUrlResp : APPRespMsgHead {
  std::string IndexUrl;  // "index_url"
  platform::Result<std::string> PackMQTTMsg() override;
};

struct LoginReq : APPMsgHead {
  std::string User;  // "user"
  std::string Pwd;   // "pwd"
  platform::Result<std::string> PackMQTTMsg() override;
};

// The sign-on application's reply to a login or a token refresh.
struct LoginResp : APPRespMsgHead, LoginDataResp {
  platform::Result<std::string> PackMQTTMsg() override;
};

// A request with a reply head: it carries "ret" too.
struct RefreshByTokenReq : APPRespMsgHead {
  std::string Token;  // "token"
  platform::Result<std::string> PackMQTTMsg() override;
};

struct GetSSOUrlIndexReq : APPMsgHead {
  platform::Result<std::string> PackMQTTMsg() override;
};

struct GetSSOIndexUrlResp : APPRespMsgHead {
  std::string IndexUrl;  // "index_url"
  platform::Result<std::string> PackMQTTMsg() override;
};

// Decoders for received bodies: the body must be a JSON object; keys the
// record lacks are ignored and missing keys leave their fields as they are.
platform::Error Unmarshal(std::string_view body, APPStateInfo* out);
platform::Error Unmarshal(std::string_view body, GetRecordReq* out);
platform::Error Unmarshal(std::string_view body, GetRecordResp* out);
platform::Error Unmarshal(std::string_view body, GetRecordUrlIndexReq* out);
platform::Error Unmarshal(std::string_view body, GetRecordIndexUrlResp* out);
platform::Error Unmarshal(std::string_view body, LoginReq* out);
platform::Error Unmarshal(std::string_view body, LoginResp* out);
platform::Error Unmarshal(std::string_view body, RefreshByTokenReq* out);
platform::Error Unmarshal(std::string_view body, GetSSOUrlIndexReq* out);
platform::Error Unmarshal(std::string_view body, GetSSOIndexUrlResp* out);

// Sends msg as the reply to request id on prefix + id + "/" + primitive
// (prefix as given: an empty one gives id + "/" + primitive). A topic that
// cannot be published is dropped and logged (-1).
RetCode SendResponseAppMessage(std::string_view prefix, std::string_view id, IAppMsg& msg,
                               mqtt::Bus& bus = mqtt::Default());

// Sends msg as a synchronous request to value (its primitive set from msg)
// and waits for the reply whose primitive is reply_primitive.
platform::Result<mqtt::ResMsg> SendSyncRequestMessage(topic::Value* value, IAppMsg& msg,
                                                      std::string_view reply_primitive,
                                                      mqtt::Bus& bus = mqtt::Default());

}  // namespace adapter::lib::protocol
