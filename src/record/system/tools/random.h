// Random texts for names and tokens that only need to differ, never for
// secrets: the generator is seeded from the clock.
#pragma once

#include <string>
#include <string_view>

namespace record::system::tools {

// The alphabet used when RandomString gets an empty charset (63 characters).
inline constexpr std::string_view kRandomAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_";

// n characters drawn from charset, or from kRandomAlphabet when charset is
// empty; "" when n <= 0. charset is taken byte by byte (a multi-byte UTF-8
// character counts as several entries) and should hold at most 255 bytes:
// each character is a random byte modulo the charset length, so a repeated
// byte is drawn more often, and a longer charset is drawn from uniformly
// instead. Safe to call from any thread.
std::string RandomString(int n, std::string_view charset);

// A number from 0 to n - 1 (0 when n <= 0), from the same generator.
int RandInt(int n);

}  // namespace record::system::tools
