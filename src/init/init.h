// Start-up steps the entry runs before anything else.
#pragma once

#include <string>
#include <vector>

#include "platform/config/config.h"
#include "platform/error.h"

namespace init {

// Finds and reads config.yaml in dirs (first match wins) into loader, then
// keeps it current and lets environment variables override single keys. A
// read error is logged and returned; a watch that cannot start is fatal. A
// file whose sections of settings ("mysql", "project", ...) are not all
// mappings, when present, is refused like invalid YAML.
platform::Error loadConfig(platform::config::Loader& loader, std::vector<std::string> dirs);
// The same on the process-wide loader.
platform::Error loadConfig(std::vector<std::string> dirs = {"/etc/quarn", "/etc/quarn/tolvane"});

// Loads the configuration from the default directories; panics on failure.
void Init();

}  // namespace init
