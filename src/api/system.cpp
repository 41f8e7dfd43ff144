// /system: system information and the host's network settings.
#include "api/handle.h"

namespace api::handlers {}  // namespace api::handlers
