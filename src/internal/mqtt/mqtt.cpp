/*
 * Runs the record application's bus client. Init reads the broker and password from configuration,
 * lists the three subscribed topic patterns, a retained online hello and an offline will, and maps
 * request names to member handlers. Run then registers one subscribe handler under a per-process
 * name. Each incoming message goes through mqMessageHandler, which picks a handler by the
 * message's Primitive. Init must come before Run: Run passes config_, and the dispatcher reads
 * mapper_.
 */
#include "internal/mqtt/mqtt.h"

#include <unistd.h>

#include "adapter/lib/protocol/protocol.h"
#include "platform/log/log.h"
#include "platform/mqtt/log_body.h"

namespace internal::mqtt {

namespace bus = adapter::lib::mqtt;
namespace protocol = adapter::lib::protocol;
namespace log = platform::log;

namespace {

constexpr std::string_view kAppName = "record";

// If packing fails, value_or("") leaves the body empty and still returns a retained message.
bus::Message stateMessage(std::string_view state) {
  protocol::APPStateInfo info;
  info.State = std::string(state);
  info.Name = std::string(kAppName);
  bus::Message msg;
  msg.Body = info.PackMQTTMsg("", &msg).value_or("");
  msg.Retained = true;
  return msg;
}

}  // namespace

// A null bus or loader falls back to the process defaults. The references are bound once, so the
// objects behind them must outlive the client.
MqttClient::MqttClient(SaveRecordFunc save_record, bus::Bus* b, platform::config::Loader* cfg)
    : save_record_(std::move(save_record)),
      bus_(b != nullptr ? *b : bus::Default()),
      cfg_(cfg != nullptr ? *cfg : platform::config::Global()) {}

bool MqttClient::Init() {
  config_ = bus::Config{};
  config_.Broker = cfg_.GetString("mqtt.broker");
  bus_.SetAccount("web", cfg_.GetString("mqtt.password"));
  for (const char* t : {"/record/input/#", "/record/res/#", "/app/quarn/state/#"}) {
    config_.SubscribeTopics.push_back(std::make_shared<bus::Topic>(t));
  }
  config_.Hello.push_back(stateMessage(protocol::kStateOnline));
  config_.Wills.push_back(stateMessage(protocol::kStateOffline));

  // bind wraps a member-function pointer in a closure over this, so each map entry calls that
  // member on this client and the client must outlive the registration.
  auto bind = [this](RetCode (MqttClient::*fn)(const Value&, std::string_view)) {
    return [this, fn](const Value& v, std::string_view payload) { return (this->*fn)(v, payload); };
  };
  mapper_ = {
      {std::string(protocol::kGetRecordReq), bind(&MqttClient::getRecordReq)},
      {std::string(protocol::kGetRecordIndexUrlReq), bind(&MqttClient::getRecordIndexUrlReq)},
      {std::string(protocol::kAppStateReport), bind(&MqttClient::appStateMsgProcess)},
  };
  return true;
}

void MqttClient::Run() {
  // The client name is the app name followed by the process id, for example "record1234" for pid
  // 1234, so clients in different processes get different names.
  const std::string name = std::string(kAppName) + std::to_string(::getpid());
  bus_.RegisterSubscribeHandler(
      name, 1,
      [this](const Value& v, std::string_view payload) { return mqMessageHandler(v, payload); },
      config_);
}

MqttClient::RetCode MqttClient::mqMessageHandler(const Value& v, std::string_view payload) {
  log::Debugf("recv player mqtt msg :{}  {}", v.SrcString(), platform::mqtt::LogBody(payload));
  auto it = mapper_.find(v.Primitive);
  // An unknown request name is logged and reported as kFailure, and no reply is sent.
  if (it == mapper_.end()) {
    log::Warnf("can not find msg:{} process handler", v.Primitive);
    return adapter::lib::system::utils::kFailure;
  }
  // A handler's failure is only logged, and the dispatcher still reports kSuccess to the bus.
  if (RetCode ret = it->second(v, payload); ret != 0) {
    log::Warnf("process cmd:{}, data:{} failed, ret:{}", v.Primitive,
               platform::mqtt::LogBody(payload), ret);
  }
  return adapter::lib::system::utils::kSuccess;
}

MqttClient::RetCode MqttClient::getRecordReq(const Value& v, std::string_view payload) {
  protocol::GetRecordReq req;
  if (platform::Error err = protocol::Unmarshal(payload, &req)) {
    log::Errorf("unmarshal msg failed, err:{}", err);
    return adapter::lib::system::utils::kFailure;
  }
  // Without a save function the call counts as a failed save, so the requester still gets an
  // answer.
  platform::Result<std::string> number =
      save_record_ ? save_record_(req.TeacherSn, req.TeacherName, req.CourseName, req.SpaceLocation,
                                  req.SpaceID)
                   : platform::Fail("no record store");
  if (!number) log::Errorf("create record failed, err:{}", number.error());

  // Answered either way: an empty number tells the requester it failed.
  protocol::GetRecordResp resp;
  resp.Record = number.value_or("");
  // The reply goes under the requester's ResponseTopicBase with the request's ID. The tests show
  // "/other/res/" and ID 42 giving "/other/res/42/GetRecordResp".
  protocol::SendResponseAppMessage(req.ResponseTopicBase, v.ID, resp, bus_);
  // Returns kFailure after replying when the save failed, so the dispatcher logs the failure.
  return number ? adapter::lib::system::utils::kSuccess : adapter::lib::system::utils::kFailure;
}

MqttClient::RetCode MqttClient::getRecordIndexUrlReq(const Value& v, std::string_view payload) {
  protocol::GetRecordUrlIndexReq req;
  if (platform::Error err = protocol::Unmarshal(payload, &req)) {
    log::Errorf("unmarshal msg failed, err:{}", err);
    return adapter::lib::system::utils::kFailure;
  }
  protocol::GetRecordIndexUrlResp resp;
  resp.IndexUrl = cfg_.GetString("project.frontend");  // looked up each time: it may change
  protocol::SendResponseAppMessage(req.ResponseTopicBase, v.ID, resp, bus_);
  return adapter::lib::system::utils::kSuccess;
}

// Only logs the report. This also covers this app's own retained online state, since it subscribes
// to every app's state.
MqttClient::RetCode MqttClient::appStateMsgProcess(const Value&, std::string_view payload) {
  protocol::APPStateInfo info;
  if (platform::Error err = protocol::Unmarshal(payload, &info)) {
    log::Errorf("unmarshal msg failed, err:{}", err);
    return adapter::lib::system::utils::kFailure;
  }
  log::Infof("recv app :{} state:{}", info.Name, info.State);
  return adapter::lib::system::utils::kSuccess;
}

}  // namespace internal::mqtt
