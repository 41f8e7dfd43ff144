/*
 * Sign-on calls over the bus: each builds a request whose replies go to "/" + app + "/res/", sends
 * it synchronously to the "sso" application's input topic and waits for one reply primitive. Login
 * and RefreshByToken send different requests but both expect kLoginRsp and share loginResult,
 * which unmarshals the reply and requires a token; GetSSOIndexUrl checks its own reply for an
 * index address. On every failure the call logs one error and returns kFailure, and the
 * out-parameter has been cleared at entry, so a failed call never leaves earlier values in it.
 */
#include "adapter/lib/api/api.h"

#include "platform/log/log.h"

namespace adapter::lib::api {

namespace log = platform::log;

namespace {

constexpr std::string_view kSSO = "sso";

// Only the application name and the input direction are set; every other field of the topic keeps
// its default.
topic::Value ssoTopic() {
  topic::Value v;
  v.AppName = std::string(kSSO);
  v.Direction = std::string(topic::kDirectionInput);
  return v;
}

// For app "billing" this gives "/billing/res/".
std::string replyPrefix(std::string_view app) { return "/" + std::string(app) + "/res/"; }

// The result of a login or a refresh from its reply; failure names the call.
RetCode loginResult(const mqtt::ResMsg& reply, std::string_view failed,
                    protocol::LoginDataResp* result) {
  // result is written only after both checks pass; the `failed` text is what the empty-token line
  // logs, while an unmarshal error logs its own fixed line.
  protocol::LoginResp resp;
  if (platform::Error err = protocol::Unmarshal(reply.Msg, &resp)) {
    log::Errorf("unmarshal msg failed, err:{}", err);
    return system::utils::kFailure;
  }
  if (resp.Token.empty()) {
    log::Errorf("{}, err:token is empty", failed);
    return system::utils::kFailure;
  }
  *result = static_cast<protocol::LoginDataResp&>(resp);
  return system::utils::kSuccess;
}

}  // namespace

// result is emptied before the request, so every return of kFailure leaves it empty.
RetCode Login(std::string_view user, std::string_view password, std::string_view app,
              protocol::LoginDataResp* result, mqtt::Bus& bus) {
  *result = {};
  protocol::LoginReq req;
  req.ResponseTopicBase = replyPrefix(app);
  req.User = std::string(user);
  req.Pwd = std::string(password);
  topic::Value to = ssoTopic();
  auto reply = protocol::SendSyncRequestMessage(&to, req, protocol::kLoginRsp, bus);
  if (!reply) {
    log::Errorf("sso login failed, err:{}", reply.error());
    return system::utils::kFailure;
  }
  return loginResult(*reply, "sso login failed", result);
}

// Same reply primitive and same checks as Login; only the request body and the failure text
// differ.
RetCode RefreshByToken(std::string_view token, std::string_view app,
                       protocol::LoginDataResp* result, mqtt::Bus& bus) {
  *result = {};
  protocol::RefreshByTokenReq req;
  req.ResponseTopicBase = replyPrefix(app);
  req.Token = std::string(token);
  topic::Value to = ssoTopic();
  auto reply = protocol::SendSyncRequestMessage(&to, req, protocol::kLoginRsp, bus);
  if (!reply) {
    log::Errorf("sso refresh by token failed failed, err:{}", reply.error());
    return system::utils::kFailure;
  }
  return loginResult(*reply, "sso refresh by token failed failed", result);
}

// Reports failure with an empty string and kFailure instead of an out-parameter, so no clearing
// step is needed.
std::pair<std::string, RetCode> GetSSOIndexUrl(std::string_view app, mqtt::Bus& bus) {
  protocol::GetSSOUrlIndexReq req;
  req.ResponseTopicBase = replyPrefix(app);
  topic::Value to = ssoTopic();
  auto reply = protocol::SendSyncRequestMessage(&to, req, protocol::kGetSSOIndexUrlResp, bus);
  if (!reply) {
    log::Errorf("get sso index url failed, err:{}", reply.error());
    return {"", system::utils::kFailure};
  }
  protocol::GetSSOIndexUrlResp resp;
  if (platform::Error err = protocol::Unmarshal(reply->Msg, &resp)) {
    log::Errorf("unmarshal msg failed, err:{}", err);
    return {"", system::utils::kFailure};
  }
  if (resp.IndexUrl.empty()) {
    log::Errorf("get sso index url failed, err:index url is empty");
    return {"", system::utils::kFailure};
  }
  return {resp.IndexUrl, system::utils::kSuccess};
}

}  // namespace adapter::lib::api
