// JSON forms of the host information records (nlohmann), for handler files.
#pragma once

#include <nlohmann/json.hpp>

#include "tools/system/system.h"

namespace tools::system {

// {"key", "value", "label"}.
void to_json(nlohmann::ordered_json& j, const KeyVal& v);
// {"path", "total", "free", "used", "percent"}.
void to_json(nlohmann::ordered_json& j, const DiskUsage& v);

}  // namespace tools::system
