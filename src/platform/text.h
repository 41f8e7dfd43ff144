// Small text helpers shared by the platform layers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Length of the valid UTF-8 sequence at the start of s, or 0 when s does
// not start with one.
size_t Utf8Length(std::string_view s);
// s is UTF-8 throughout (NULs included).
bool ValidUtf8(std::string_view s);

// s without its leading and trailing blanks and tabs.
std::string_view TrimBlanks(std::string_view s);

// A double-quoted text with quotes, backslashes, control and invalid bytes
// escaped the way Go's %q does, so an odd value still shows on one line.
std::string Quote(std::string_view s);

// a and b equal when ASCII letters are compared regardless of case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// s without the ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);
// s with its ASCII letters in lower case; other bytes as they are.
std::string ToLowerASCII(std::string_view s);

// Standard base64 (RFC 4648) with "=" fill.
std::string Base64Encode(std::string_view data);
// Its reverse. Line breaks are skipped; anything else outside the alphabet,
// or a wrong fill, fails with "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

// The C library's description of errno value err with a lower-case start,
// worded as the host tools word it: "no such file or directory"; "errno N"
// for a value it does not know.
std::string ErrnoText(int err);

}  // namespace platform
