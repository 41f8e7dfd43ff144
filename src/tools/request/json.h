// The checked reader behind every reply record: tools/json/json.h with the recorder side's
// options. Error texts take the recorder wording, an integer field takes no number
// written as a float, not even 3.0, and a reply nested deeper than 64 levels fails.
//
// A record gets a reader of its own, found by argument-dependent lookup:
//
//   platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, LoginResp* out) {
//     return request::ReadObject(j, path, [&](request::ObjectReader& r) {
//       r.Read("token", &out->token).Read("deviceID", &out->device_id);
//     });
//   }
#pragma once

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "tools/json/json.h"
#include "tools/request/request.h"

namespace tools::request {

// Replies come from devices and hosts outside: nested as deep as any other outside body.
inline constexpr json::Options kReplyJSON{.wording = json::Wording::kRecorder, .max_depth = 64};

using ObjectReader = json::ObjectReader;

// null leaves the record alone; anything but an object fails.
template <class Fn>
platform::Error ReadObject(const nlohmann::json& j, std::string_view path, Fn&& fn) {
  return json::ReadObject(j, path, kReplyJSON, std::forward<Fn>(fn));
}

template <class T>
platform::Error DecodeJSON(std::string_view body, T* out) {
  nlohmann::json j;
  if (platform::Error err = json::Parse(body, &j, kReplyJSON)) return err;
  return json::ReadValue(j, "", out, kReplyJSON);
}

}  // namespace tools::request
