/*
 * Parses a bus topic by splitting it at "/" and reading segments by position. Segment 0 is
 * whatever comes before the first slash (empty for "/a/b/c/d") and is never read. Segment 1
 * chooses the layout. A failure logs a warning through one of two helpers and always returns
 * "invalid topic", so only the log line shows which rule failed.
 */
#include "adapter/lib/topic/topic.h"

#include <vector>

#include <fmt/format.h>

#include "adapter/lib/system/utils/utils.h"
#include "platform/log/log.h"

namespace adapter::lib::topic {

std::string Value::ToString() const {
  return fmt::format("/{}/{}/{}/{}", AppName, Direction, ID, Primitive);
}

namespace {

// Used whenever there are too few segments for the layout.
platform::Result<Value> tooShort(std::string_view topic) {
  platform::log::Warnf("[PROTOCOL V3]topic error, must split by '/', topic:{}", topic);
  return platform::Fail("invalid topic");
}

// Used when segment 3 is not one of its family's keywords.
platform::Result<Value> badFamily(std::string_view topic) {
  platform::log::Warnf("invalid topic :{}", topic);
  return platform::Fail("invalid topic");
}

}  // namespace

platform::Result<Value> GetTopicValue(std::string_view topic) {
  // An empty topic is not split at all: it has no segments.
  const std::vector<std::string> p =
      topic.empty() ? std::vector<std::string>{} : system::utils::Split(topic, "/");
  // "/a/b" splits into "", "a", "b", three segments, and is refused.
  if (p.size() < 4) return tooShort(topic);

  Value v;
  v.src_ = std::string(topic);
  v.AppName = p[1];
  // Segments 2 and 3 are ignored, so Direction and ID stay empty.
  if (p[1] == "app") {
    if (p.size() >= 5) v.Primitive = p[4];
  } else if (p[1] == "iot") {
    v.Direction = p[2];
    v.ID = p[3];
  } else if (p[1] == "quarn") {
    if (p.size() < 5) return tooShort(topic);
    if (p[3] == "config" || p[3] == "control") {
      v.Direction = kDirectionInput;
    } else if (p[3] == "report") {
      v.Direction = kDirectionOutput;
    } else {
      return badFamily(topic);
    }
    v.ID = p[4];
    if (p.size() >= 6) v.Primitive = p[5];
  } else if (p[1] == "protocol") {
    if (p.size() < 5) return tooShort(topic);
    if (p[3] != "state") return badFamily(topic);
    v.Direction = kDirectionOutput;
    v.ID = p[4];
  } else {
    v.Direction = p[2];
    v.ID = p[3];
    if (p.size() >= 5) v.Primitive = p[4];
  }
  return v;
}

}  // namespace adapter::lib::topic
