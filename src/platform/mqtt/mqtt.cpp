#include "platform/mqtt/mqtt.h"

#include <mutex>
#include <vector>

#include <MQTTAsync.h>
#include <fmt/format.h>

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
  // The library's lines are short; a long one is cut, never walked.
  constexpr size_t kMaxLine = 1024;
  if (text.size() > kMaxLine) {
    log::Errorf("{}... ({} bytes)", text.substr(0, kMaxLine), text.size());
    return;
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

}  // namespace platform::mqtt
