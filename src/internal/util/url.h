// Rewriting the host of a stored address (the site logo's) when the
// server's own address changes.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace internal::util {

// url with its host part (name and port) set to host, written back in
// standard form: scheme in lower case, path, query and fragment kept, and
// characters that may not stand in a host or path percent-encoded, so
// host can never add a path or query of its own. An address without
// scheme and host, a bare path included, comes back as "//", host and the
// path. A url that does not parse is an error ("parse url: ...") that
// leaves the url itself out.
platform::Result<std::string> ReplaceHost(std::string_view url, std::string_view host);

}  // namespace internal::util
