// JSON forms of the records (nlohmann), kept apart from model.h so the
// records' users do not all pay for the JSON library.
//
// Keys are the records' declared names, in field order. Times are RFC 3339
// in the host's zone with the fraction's trailing zeros dropped
// ("2024-09-29T15:06:50.12+08:00"); reading takes any offset. Records are
// read by tools/json's checked reader (ReadJSON, found by argument-dependent
// lookup): a missing or null member leaves its field at the zero value of a
// new record; a member of the wrong kind, or a time that is not RFC 3339,
// fails.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/model/model.h"
#include "platform/error.h"
#include "tools/api/json.h"
#include "tools/json/json.h"

namespace internal::model {

void to_json(nlohmann::ordered_json& j, const Upload& v);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, Upload* out);
void to_json(nlohmann::ordered_json& j, const Media& v);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, Media* out);
void to_json(nlohmann::ordered_json& j, const Course& v);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, Course* out);
void to_json(nlohmann::ordered_json& j, const Record& v);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, Record* out);
void to_json(nlohmann::ordered_json& j, const Device& v);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, Device* out);
void to_json(nlohmann::ordered_json& j, const Basic& v);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, Basic* out);
void to_json(nlohmann::ordered_json& j, const AuditLog& v);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, AuditLog* out);
void to_json(nlohmann::ordered_json& j, const SimpleMedia& v);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, SimpleMedia* out);
void to_json(nlohmann::ordered_json& j, const ShareDatum& v);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, ShareDatum* out);

// How the records' texts are read, whole and member by member.
inline constexpr tools::json::Options kModelJSON{.wording = tools::json::Wording::kWeb,
                                                 .max_depth = 16};

// A whole JSON text read into a new record (Redis values, task payloads).
template <class T>
platform::Error FromJSON(std::string_view text, T* out) {
  nlohmann::json j;
  if (platform::Error err = tools::json::Parse(text, &j, kModelJSON)) return err;
  *out = T{};
  return ReadJSON(j, "", out);
}

// The web API's maps. Times in them read "2006-01-02 15:04:05" in the host's
// zone. The list items are written as the members of an object the caller
// opens: a page has many of them.
// Device list item: id, name, ip, dev_id, position, created_at, updated_at
// (never the login).
void ToMap(tools::api::JSONWriter& out, const Device& d);
// Audit-log list item: id, at, ip, result, type, detail, user_name (never the
// payload or the user id).
void AsListItem(tools::api::JSONWriter& out, const AuditLog& l);
// Site settings: id, name, logo (not the watermark template).
nlohmann::ordered_json ToResponse(const Basic& b);

}  // namespace internal::model
