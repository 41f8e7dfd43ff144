// MD5 digests, for the recorders' login and stored device credentials.
#pragma once

#include <string>
#include <string_view>

namespace tools::codes {

// The MD5 digest of text's bytes as 32 lower-case hexadecimal digits.
std::string Md5(std::string_view text);

}  // namespace tools::codes
