// The framework's small tools in one include.
#pragma once

#include "record/system/tools/datetime.h"
#include "record/system/tools/random.h"
#include "record/system/tools/shell.h"
#include "record/system/tools/split.h"
