// The one checked JSON reader behind every reply record.
//
// A record gets a reader of its own, found by argument-dependent lookup:
//
//   platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, LoginResp* out) {
//     return request::ReadObject(j, path, [&](request::ObjectReader& r) {
//       r.Read("token", &out->token).Read("deviceID", &out->device_id);
//     });
//   }
//
// Rules, the same for every record: a member that is missing or null leaves the field as it
// is (records start at their zero values); a member of the wrong kind, or an integer outside
// its field's range, fails the decoding; a key matches exactly first, then regardless of
// ASCII letter case; members the record does not read are ignored. Error texts name the
// member path ("data.ntpEnable") and the field's type, never a value from the body.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "tools/request/request.h"

namespace tools::request {

// Parses a whole document. The error says where parsing stopped, never what it read there.
platform::Error ParseJSON(std::string_view body, nlohmann::json* out);

// "data" + "ip" -> "data.ip"; "" + "data" -> "data".
std::string MemberPath(std::string_view parent, std::string_view key);
// "json: cannot unmarshal <kind of j> into field <path> of type <type>".
platform::Error KindError(const nlohmann::json& j, std::string_view path, std::string_view type);
// "json: number out of range for field <path> of type <type>".
platform::Error RangeError(std::string_view path, std::string_view type);

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, std::string* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, bool* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, double* out);
template <std::integral I>
requires(!std::same_as<I, bool>) platform::Error
    ReadJSON(const nlohmann::json& j, std::string_view path, I* out);
template <class T>
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, std::vector<T>* out);
template <class T>
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, std::optional<T>* out);

// Reads the members of one JSON object; the first failure sticks and later reads do nothing.
class ObjectReader {
 public:
  ObjectReader(const nlohmann::json& object, std::string_view path)
      : object_(object), path_(path) {}

  template <class T>
  ObjectReader& Read(std::string_view key, T* out) {
    if (err_) return *this;
    const nlohmann::json* value = find(key);
    if (value != nullptr && !value->is_null()) err_ = ReadJSON(*value, MemberPath(path_, key), out);
    return *this;
  }

  const platform::Error& Err() const { return err_; }

 private:
  const nlohmann::json* find(std::string_view key) const;

  const nlohmann::json& object_;
  std::string path_;
  platform::Error err_;
};

// null leaves the record alone; anything but an object fails.
template <class Fn>
platform::Error ReadObject(const nlohmann::json& j, std::string_view path, Fn&& fn) {
  if (j.is_null()) return {};
  if (!j.is_object()) return KindError(j, path, "object");
  ObjectReader reader(j, path);
  fn(reader);
  return reader.Err();
}

template <std::integral I>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "int8";
    if constexpr (sizeof(I) == 2) return "int16";
    if constexpr (sizeof(I) == 4) return "int32";
    return "int64";
  } else {
    if constexpr (sizeof(I) == 1) return "uint8";
    if constexpr (sizeof(I) == 2) return "uint16";
    if constexpr (sizeof(I) == 4) return "uint32";
    return "uint64";
  }
}

template <std::integral I>
requires(!std::same_as<I, bool>) platform::Error
    ReadJSON(const nlohmann::json& j, std::string_view path, I* out) {
  if (j.is_null()) return {};
  // Non-negative integers parse as unsigned, negative ones as signed.
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (!std::in_range<I>(v)) return RangeError(path, IntTypeName<I>());
    *out = static_cast<I>(v);
    return {};
  }
  if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if (!std::in_range<I>(v)) return RangeError(path, IntTypeName<I>());
    *out = static_cast<I>(v);
    return {};
  }
  return KindError(j, path, IntTypeName<I>());
}

template <class T>
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, std::vector<T>* out) {
  if (j.is_null()) {
    out->clear();
    return {};
  }
  if (!j.is_array()) return KindError(j, path, "array");
  std::vector<T> items(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    std::string item_path = std::string(path) + "[" + std::to_string(i) + "]";
    if (platform::Error err = ReadJSON(j[i], item_path, &items[i])) return err;
  }
  *out = std::move(items);
  return {};
}

template <class T>
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, std::optional<T>* out) {
  if (j.is_null()) {
    out->reset();
    return {};
  }
  T value{};
  if (platform::Error err = ReadJSON(j, path, &value)) return err;
  *out = std::move(value);
  return {};
}

template <class T>
platform::Error DecodeJSON(std::string_view body, T* out) {
  nlohmann::json j;
  if (platform::Error err = ParseJSON(body, &j)) return err;
  return ReadJSON(j, "", out);
}

}  // namespace tools::request
