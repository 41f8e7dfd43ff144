// The small host helpers in one include.
#pragma once

#include "internal/util/ftp_path.h"
#include "internal/util/ipv4.h"
#include "internal/util/once.h"
#include "internal/util/path.h"
#include "internal/util/shell.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"
