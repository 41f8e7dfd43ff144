/*
 * Draws random bytes from the kernel's getrandom, writes them as hexadecimal, and seeds one fast
 * generator per thread from them.
 */
#include "platform/random/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "platform/text.h"

namespace platform::random {

Error Fill(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  // getrandom may return fewer bytes than asked or be interrupted; the loop resumes at p until all
  // n are filled.
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error("getrandom: " + ErrnoText(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

Result<std::string> Hex(size_t n) {
  std::string bytes(n, '\0');
  if (Error err = Fill(bytes.data(), n)) return Fail(err);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // High nibble first: the byte 0xa7 becomes "a7".
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xf];
  }
  return out;
}

std::mt19937_64& Generator() {
  // Seeded once per thread on first use, from eight bytes of Fill.
  thread_local std::mt19937_64 generator = [] {
    uint64_t seed = 0;
    if (Fill(&seed, sizeof seed)) std::abort();
    return std::mt19937_64(seed);
  }();
  return generator;
}

}  // namespace platform::random
