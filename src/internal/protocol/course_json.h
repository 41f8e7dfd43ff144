// JSON forms of the course and audit-log records, for handler files.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/protocol/course.h"
#include "internal/protocol/record.h"
#include "tools/api/json.h"

namespace internal::protocol {

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, RecordListRequest* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, RecordIDRequest* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, LogListRequest* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, RecordModifyRequest* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, RecordBatchRequest* out);

// Keys in field order; UpdateTime and StorePath are left out.
void to_json(nlohmann::ordered_json& j, const RecordListResponseItem& v);
void to_json(nlohmann::ordered_json& j, const RecordListResponse& v);
void to_json(nlohmann::ordered_json& j, const RecordInfoResponseItem& v);

}  // namespace internal::protocol
