/*
 * Parses reply text and reads JSON scalars into C++ values, giving errors that name the JSON kind
 * found, the field path and the wanted type, but never the text itself. ParseJSON turns a parse
 * failure into either an end-of-input error or a byte offset. MemberPath builds the dotted paths
 * that KindError and RangeError put into their messages. The ReadJSON overloads leave the target
 * untouched on null. ObjectReader::find looks a key up exactly first, then ignoring ASCII case.
 */
#include "tools/request/json.h"

#include <fmt/format.h>

namespace tools::request {

namespace {

// Integer and unsigned kinds both read as "number", while a float kind reads as "non-integer
// number", so {"i":1.5} read as int64 names the fraction as the reason.
std::string_view KindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_float:
      return "non-integer number";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// An empty path is the top-level value: "" gives "value", while "o.n" gives "field o.n".
std::string Where(std::string_view path) {
  return path.empty() ? std::string("value") : fmt::format("field {}", path);
}

// Only A-Z are folded, so bytes outside ASCII must match exactly; strings of different lengths
// never match.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// parse throws before the assignment, so on failure *out keeps its old value; messages carry only
// offsets and error ids.
platform::Error ParseJSON(std::string_view body, nlohmann::json* out) {
  try {
    *out = nlohmann::json::parse(body.begin(), body.end());
    return {};
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte counts from 1; past the last byte means the text ended early.
    if (e.byte > body.size()) return platform::Error("unexpected end of JSON input");
    // For example, "<html>" fails at byte 1, which is reported as offset 0.
    return platform::Error(fmt::format("json: syntax error at offset {}", e.byte - 1));
  } catch (const nlohmann::json::exception& e) {
    // Any other library exception is reported by its numeric id alone.
    return platform::Error(fmt::format("json: cannot parse (error {})", e.id));
  }
}

// ("o", "n") gives "o.n"; an empty parent gives the key alone, so top-level members have no
// leading dot.
std::string MemberPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

platform::Error KindError(const nlohmann::json& j, std::string_view path, std::string_view type) {
  return platform::Error(
      fmt::format("json: cannot unmarshal {} into {} of type {}", KindName(j), Where(path), type));
}

// Used when a number is integral but does not fit the target; the number itself is not shown.
platform::Error RangeError(std::string_view path, std::string_view type) {
  return platform::Error(
      fmt::format("json: number out of range for {} of type {}", Where(path), type));
}

// null is accepted and leaves *out unchanged, so a null member keeps the record's default.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, std::string* out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return KindError(j, path, "string");
  *out = j.get_ref<const std::string&>();
  return {};
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, bool* out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return KindError(j, path, "bool");
  *out = j.get<bool>();
  return {};
}

// Accepts integer and float JSON numbers alike; integers are converted to double.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, double* out) {
  if (j.is_null()) return {};
  if (!j.is_number()) return KindError(j, path, "float64");
  *out = j.get<double>();
  return {};
}

// An exact match wins. Only when there is none is the first member whose key equals key ignoring
// ASCII case taken, in the object's iteration order. nullptr means no member matched either way.
const nlohmann::json* ObjectReader::find(std::string_view key) const {
  auto it = object_.find(key);
  if (it != object_.end()) return &*it;
  for (auto member = object_.begin(); member != object_.end(); ++member) {
    if (EqualFoldASCII(member.key(), key)) return &member.value();
  }
  return nullptr;
}

}  // namespace tools::request
