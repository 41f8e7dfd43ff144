// Randomness: the kernel's cryptographic source, the one place the server
// draws random bytes from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include "platform/error.h"

namespace platform::random {

// Fills n bytes at out; fails only when the kernel's source cannot be read
// ("getrandom: ..."): a weaker fallback would defeat the callers.
Error Fill(void* out, size_t n);

// n random bytes as 2n lower-case hexadecimal digits (tokens, ids).
Result<std::string> Hex(size_t n);

// A fast generator for spread, not secrecy (retry jitter, ids of a test
// run): one per thread, seeded from Fill. Aborts when even the seed cannot
// be read, which only a broken kernel does.
std::mt19937_64& Generator();

}  // namespace platform::random
