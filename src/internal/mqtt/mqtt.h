// MqttClient: the program's own bus service.
//
// Joins the platform bus as the application "record": subscribes its
// requests ("/record/input/#"), the replies to its own requests
// ("/record/res/#") and every application's state ("/app/quarn/state/#"),
// announces itself "online" (retained) on every connection and leaves
// "offline" as its will. It answers two requests of other applications: a
// new record number, and the web front end's index address.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "adapter/lib/mqtt/mqtt.h"
#include "platform/config/config.h"
#include "platform/error.h"
#include "record/system/app/service.h"

namespace internal::mqtt {

class MqttClient : public record::system::app::Service {
 public:
  // Stores a new record row and gives its number: the Helper's SaveRecord
  // (teacher number, teacher name, course name, space name, space id).
  using SaveRecordFunc = std::function<platform::Result<std::string>(
      std::string_view teacher_sn, std::string_view teacher_name, std::string_view course_name,
      std::string_view space_name, int64_t space_id)>;

  // bus and cfg default to the process's own.
  explicit MqttClient(SaveRecordFunc save_record, adapter::lib::mqtt::Bus* bus = nullptr,
                      platform::config::Loader* cfg = nullptr);

  // Reads "mqtt.broker" and "mqtt.password" and prepares the subscriptions,
  // the hello and will messages and the handlers. Always true.
  bool Init() override;
  std::string Name() override { return "tolvane mqtt client"; }
  // Registers the bus client and returns; the client lives on its own threads.
  void Run() override;

  // Answered but never called by the system.
  std::string Type() { return "mqtt-client"; }
  std::string Address() { return ""; }
  void Handle(const std::string&, std::any) {}
  platform::Error Stop() { return {}; }
  platform::Error Close() { return {}; }
  bool IsStopped() { return false; }

 private:
  using RetCode = adapter::lib::mqtt::RetCode;
  using Value = adapter::lib::topic::Value;

  RetCode mqMessageHandler(const Value& v, std::string_view payload);
  RetCode getRecordReq(const Value& v, std::string_view payload);
  RetCode getRecordIndexUrlReq(const Value& v, std::string_view payload);
  RetCode appStateMsgProcess(const Value& v, std::string_view payload);

  SaveRecordFunc save_record_;
  adapter::lib::mqtt::Bus& bus_;
  platform::config::Loader& cfg_;
  adapter::lib::mqtt::Config config_;
  std::map<std::string, adapter::lib::mqtt::MqMsgHandler, std::less<>> mapper_;
};

}  // namespace internal::mqtt
