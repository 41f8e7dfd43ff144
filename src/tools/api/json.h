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
// The reader is tools/json/json.h with the options below: an empty body, a
// body that is not JSON or nested deeper than 64 and a top level that is not
// an object fail; an integer field takes a whole number written as a float
// (3.0, 1e2) but not one with a fraction.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "tools/api/api.h"
#include "tools/json/json.h"

namespace tools::api {

inline constexpr json::Options kBodyJSON{.wording = json::Wording::kWeb,
                                         .whole_floats = true,
                                         .empty_body_error = true,
                                         .max_depth = 64};

using ObjectReader = json::ObjectReader;

// Parses a whole request body. The error says where parsing stopped.
inline platform::Error ParseJSON(std::string_view body, nlohmann::json* out) {
  return json::Parse(body, out, kBodyJSON);
}

inline platform::Error KindError(const nlohmann::json& j, std::string_view path,
                                 std::string_view type) {
  return json::KindError(j, path, type, kBodyJSON.wording);
}

// null leaves the record alone; anything but an object fails.
template <class Fn>
platform::Error ReadObject(const nlohmann::json& j, std::string_view path, Fn&& fn) {
  return json::ReadObject(j, path, kBodyJSON, std::forward<Fn>(fn));
}

// Reads a whole body text into a record (see the rules above).
template <class T>
platform::Error DecodeJSON(std::string_view body, T* out) {
  nlohmann::json j;
  if (platform::Error err = ParseJSON(body, &j)) return err;
  if (!j.is_object()) return KindError(j, "", "object");
  return json::ReadValue(j, "", out, kBodyJSON);
}

// Reads the unread body into a record with DecodeJSON. The caller answers a
// failure with WithParamsInvalidError.
template <class T>
platform::Error BindJSON(Context& ctx, T* out) {
  auto body = ctx.ReadBody();
  if (!body) return body.error();
  return DecodeJSON(*body, out);
}

// The JSON text of a value, for a reply's "data".
using tools::json::Dump;

// A reply's "data" from any value nlohmann can convert (records with a
// to_json for ordered_json, maps, lists, texts, numbers).
template <class T>
Reply Data(const T& value) {
  return Dump(nlohmann::ordered_json(value));
}

// JSON text written as it goes, for replies of many rows: the bytes Dump
// gives for the same values, without building the values first (a list page
// built as values costs several allocations per member). Members come out in
// the order written. Nothing is checked: callers pair each Begin with its
// End, and give keys inside objects only.
//
//   JSONWriter out;
//   out.BeginObject().Member("count", n).Key("list").BeginArray();
//   for (const auto& row : rows) out.BeginObject().Member("id", row.ID).EndObject();
//   out.EndArray().EndObject();
//   return std::move(out).Text();
class JSONWriter {
 public:
  // reserve: the length the text is expected to reach.
  explicit JSONWriter(size_t reserve = 0) { out_.reserve(reserve); }

  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view key);
  // A text; bytes that are not UTF-8 come out as U+FFFD, as with Dump.
  JSONWriter& Value(std::string_view text);
  JSONWriter& Value(const char* text) { return Value(std::string_view(text)); }
  template <std::integral T>
  requires(!std::is_same_v<T, bool>) JSONWriter& Value(T n) {
    separate();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
    return *this;
  }
  // A value that is JSON text already (a reply's "data").
  JSONWriter& Raw(std::string_view json);
  template <class T>
  JSONWriter& Member(std::string_view key, const T& value) {
    return Key(key).Value(value);
  }

  std::string Text() && { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool first_ = true;  // nothing yet in the object or array just begun
};

}  // namespace tools::api
