// JSON in and out of handlers: reading a request body into its record, and
// making a reply's "data" from a value. For handler and codec .cpp files:
// this header brings in nlohmann.
//
// A record gets a reader of its own, found by argument-dependent lookup:
//
//   platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, DeviceListReq* out) {
//     return api::ReadObject(j, path, [&](api::ObjectReader& r) {
//       r.Read("page", &out->Page).Read("limit", &out->Limit).Read("search", &out->Search);
//     });
//   }
//
// and a handler reads its body with BindJSON:
//
//   DeviceListReq req;
//   if (auto err = api::BindJSON(ctx, &req)) return api::Fail(api::WithParamsInvalidError(err));
//
// The rules, the same for every record: an empty body, a body that is not
// JSON and a top level that is not an object fail; a member that is missing
// or null leaves its field as it is (records start at their zero values); a
// member of the wrong kind fails, and so does a number with a fraction or
// outside its field's range for an integer field; a key matches exactly
// first, then regardless of ASCII letter case; members the record does not
// read are ignored. Error texts name the member path ("ids[2]") and the
// field's type, never a value from the body.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "tools/api/api.h"

namespace tools::api {

// Parses a whole request body. The error says where parsing stopped.
platform::Error ParseJSON(std::string_view body, nlohmann::json* out);

// "ids" + "0" style paths: "" + "page" -> "page", "net" + "dns" -> "net.dns".
std::string MemberPath(std::string_view parent, std::string_view key);
platform::Error KindError(const nlohmann::json& j, std::string_view path, std::string_view type);
platform::Error RangeError(std::string_view path, std::string_view type);
platform::Error FractionError(std::string_view path, std::string_view type);

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, std::string* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, bool* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, double* out);
// Any JSON value, as it stands.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, nlohmann::json* out);
template <std::integral I>
requires(!std::same_as<I, bool>) platform::Error
    ReadJSON(const nlohmann::json& j, std::string_view path, I* out);
template <class T>
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, std::vector<T>* out);
template <class T>
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, std::optional<T>* out);

// Reads the members of one JSON object; the first failure sticks and later
// reads do nothing.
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

// Reads the unread body into a record (see the rules above). The caller
// answers a failure with WithParamsInvalidError.
template <class T>
platform::Error BindJSON(Context& ctx, T* out) {
  auto body = ctx.ReadBody();
  if (!body) return body.error();
  nlohmann::json j;
  if (platform::Error err = ParseJSON(*body, &j)) return err;
  if (!j.is_object()) return KindError(j, "", "object");
  return ReadJSON(j, "", out);
}

// The JSON text of a value, for a reply's "data"; bytes that are not UTF-8
// come out as U+FFFD.
std::string Dump(const nlohmann::ordered_json& j);

// A reply's "data" from any value nlohmann can convert (records with a
// to_json for ordered_json, maps, lists, texts, numbers).
template <class T>
Reply Data(const T& value) {
  return Dump(nlohmann::ordered_json(value));
}

// ---- Templates ------------------------------------------------------------------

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
  if (j.is_number_float()) {
    // 3.0 and 1e2 are whole numbers; 1.5 is not.
    double d = j.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return FractionError(path, IntTypeName<I>());
    const double end = std::ldexp(1.0, std::numeric_limits<I>::digits);  // max + 1, exact
    const double lowest = std::is_signed_v<I> ? -end : 0.0;
    if (d < lowest || d >= end) return RangeError(path, IntTypeName<I>());
    *out = static_cast<I>(d);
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

}  // namespace tools::api
