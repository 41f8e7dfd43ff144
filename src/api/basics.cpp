// /basics: the site's name, logo and watermark, and the storage in use.
#include "api/handle.h"

namespace api::handlers {}  // namespace api::handlers
