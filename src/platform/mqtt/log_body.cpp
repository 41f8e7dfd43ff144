#include "platform/mqtt/log_body.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace platform::mqtt {

namespace {

using Json = nlohmann::ordered_json;

bool isSecretKey(std::string_view key) {
  return EqualFoldASCII(key, "pwd") || EqualFoldASCII(key, "password") ||
         EqualFoldASCII(key, "token");
}

// Thrown out of the parser at the first level too deep: a callback that only declined values
// would let the parser go on, one stack entry per level, through the whole text.
struct TooDeep {};

// Only what a log line needs: a body past the bounds, or one that is not JSON, is not built.
bool parseBounded(std::string_view body, Json* out) {
  if (body.size() > kLogBodyMaxBytes) return false;
  Json::parser_callback_t limit = [](int depth, Json::parse_event_t, Json&) {
    if (depth > kLogBodyMaxDepth) throw TooDeep{};
    return true;
  };
  try {
    *out = Json::parse(body.begin(), body.end(), limit);
  } catch (const TooDeep&) {
    return false;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

// Without recursion, though the parse bound keeps the depth small anyway.
void mask(Json& root) {
  std::vector<Json*> todo{&root};
  while (!todo.empty()) {
    Json& j = *todo.back();
    todo.pop_back();
    if (j.is_object()) {
      for (auto& item : j.items()) {
        if (isSecretKey(item.key())) {
          item.value() = "***";
        } else if (item.value().is_structured()) {
          todo.push_back(&item.value());
        }
      }
    } else if (j.is_array()) {
      for (auto& v : j) {
        if (v.is_structured()) todo.push_back(&v);
      }
    }
  }
}

}  // namespace

std::string LogBody::Text() const {
  Json j;
  if (!parseBounded(body_, &j) || !j.is_structured()) {
    return fmt::format("({} bytes)", body_.size());
  }
  mask(j);
  // Bytes that are not UTF-8 come out as U+FFFD, as the server writes all its JSON.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace platform::mqtt
