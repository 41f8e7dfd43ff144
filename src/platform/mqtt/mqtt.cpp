#include "platform/mqtt/mqtt.h"

#include <cctype>
#include <mutex>
#include <vector>

#include <MQTTAsync.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log/log.h"

namespace platform::mqtt {

namespace {

// The library's finer trace levels would flood the log.
void traceToLog(enum MQTTASYNC_TRACE_LEVELS level, char* message) {
  if (level < MQTTASYNC_TRACE_ERROR || message == nullptr) return;
  std::string_view text = message;
  // Its own time stamp ("YYYYMMDD HHMMSS.mmm "), not set for these lines.
  if (text.size() > 20 && text[8] == ' ' && text[15] == '.' && text[19] == ' ') {
    text.remove_prefix(20);
  }
  log::Errorf("{}", text);
}

std::vector<std::string_view> Levels(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

bool IsSecretKey(std::string_view key) {
  std::string lower(key);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower == "pwd" || lower == "password" || lower == "token";
}

void Mask(nlohmann::ordered_json& j) {
  if (j.is_object()) {
    for (auto& item : j.items()) {
      if (IsSecretKey(item.key())) {
        item.value() = "***";
      } else {
        Mask(item.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) Mask(v);
  }
}

}  // namespace

void InstallLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
    MQTTAsync_setTraceCallback(traceToLog);
  });
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  const auto f = Levels(filter);
  const auto t = Levels(topic);
  if (!topic.empty() && topic[0] == '$' && (f[0] == "+" || f[0] == "#")) return false;
  size_t i = 0;
  for (; i < f.size(); ++i) {
    if (f[i] == "#") return true;
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  return i == t.size();
}

std::string LogBody(std::string_view body) {
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_structured()) return fmt::format("({} bytes)", body.size());
  Mask(j);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace platform::mqtt
