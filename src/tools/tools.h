// The shared tools in one include.
#pragma once

#include "tools/file.h"
#include "tools/md5.h"
#include "tools/os_release.h"
#include "tools/snowflake.h"
#include "tools/sync_map.h"
#include "tools/yaml.h"
