// JSON forms of the records (nlohmann), kept apart from model.h so the
// records' users do not all pay for the JSON library.
//
// Keys are the records' declared names, in field order. Times are RFC 3339
// in the host's zone with the fraction's trailing zeros dropped
// ("2024-09-29T15:06:50.12+08:00"); reading takes any offset. A missing or
// null member reads as the zero value.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/model/model.h"

namespace internal::model {

void to_json(nlohmann::ordered_json& j, const Upload& v);
void from_json(const nlohmann::ordered_json& j, Upload& v);
void to_json(nlohmann::ordered_json& j, const Media& v);
void from_json(const nlohmann::ordered_json& j, Media& v);
void to_json(nlohmann::ordered_json& j, const Course& v);
void from_json(const nlohmann::ordered_json& j, Course& v);
void to_json(nlohmann::ordered_json& j, const Record& v);
void from_json(const nlohmann::ordered_json& j, Record& v);
void to_json(nlohmann::ordered_json& j, const Device& v);
void from_json(const nlohmann::ordered_json& j, Device& v);
void to_json(nlohmann::ordered_json& j, const Basic& v);
void from_json(const nlohmann::ordered_json& j, Basic& v);
void to_json(nlohmann::ordered_json& j, const AuditLog& v);
void from_json(const nlohmann::ordered_json& j, AuditLog& v);
void to_json(nlohmann::ordered_json& j, const SimpleMedia& v);
void from_json(const nlohmann::ordered_json& j, SimpleMedia& v);
void to_json(nlohmann::ordered_json& j, const ShareDatum& v);
void from_json(const nlohmann::ordered_json& j, ShareDatum& v);

// The web API's maps. Times in them read "2006-01-02 15:04:05" in the host's
// zone.
// Device list item: id, name, ip, dev_id, position, created_at, updated_at
// (never the login).
nlohmann::ordered_json ToMap(const Device& d);
// Audit-log list item: id, at, ip, result, type, detail, user_name (never the
// payload or the user id).
nlohmann::ordered_json AsListItem(const AuditLog& l);
// Site settings: id, name, logo (not the watermark template).
nlohmann::ordered_json ToResponse(const Basic& b);

}  // namespace internal::model
