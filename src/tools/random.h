// Unguessable tokens from the system's cryptographic source.
#pragma once

#include <string>

#include "platform/error.h"

namespace tools {

// 128 random bits as 32 lower-case hexadecimal digits, for session tokens
// (a snowflake code is guessable). Fails only when the kernel's source
// cannot be read; a weaker fallback would defeat the purpose.
platform::Result<std::string> RandomToken();

}  // namespace tools
