#include "tools/api/json.h"

#include <cctype>

#include <fmt/format.h>

namespace tools::api {

namespace {

// Deeper documents are refused before they are built.
constexpr int kMaxDepth = 64;

std::string_view kindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

platform::Error ParseJSON(std::string_view body, nlohmann::json* out) {
  if (body.empty()) return platform::Error("json: empty request body");
  bool too_deep = false;
  nlohmann::json::parser_callback_t limit = [&](int depth, nlohmann::json::parse_event_t,
                                                nlohmann::json&) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  };
  try {
    *out = nlohmann::json::parse(body.begin(), body.end(), limit);
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own text quotes what it read; only the place is kept.
    return platform::Error(fmt::format("json: invalid JSON at byte {}", e.byte));
  }
  if (too_deep) return platform::Error(fmt::format("json: nested deeper than {}", kMaxDepth));
  return {};
}

std::string MemberPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

platform::Error KindError(const nlohmann::json& j, std::string_view path, std::string_view type) {
  if (path.empty()) {
    return platform::Error(
        fmt::format("json: cannot unmarshal {} into a value of type {}", kindName(j), type));
  }
  return platform::Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", kindName(j), path, type));
}

platform::Error RangeError(std::string_view path, std::string_view type) {
  return platform::Error(
      fmt::format("json: number out of range for field {} of type {}", path, type));
}

platform::Error FractionError(std::string_view path, std::string_view type) {
  return platform::Error(
      fmt::format("json: number with a fraction for field {} of type {}", path, type));
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, std::string* out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return KindError(j, path, "string");
  *out = j.get<std::string>();
  return {};
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, bool* out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return KindError(j, path, "bool");
  *out = j.get<bool>();
  return {};
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, double* out) {
  if (j.is_null()) return {};
  if (!j.is_number()) return KindError(j, path, "float64");
  *out = j.get<double>();
  return {};
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view, nlohmann::json* out) {
  *out = j;
  return {};
}

const nlohmann::json* ObjectReader::find(std::string_view key) const {
  std::string k(key);
  if (auto it = object_.find(k); it != object_.end()) return &*it;
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (equalFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tools::api
