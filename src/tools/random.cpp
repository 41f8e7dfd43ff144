/*
 * Fills 16 bytes from the kernel with getrandom, then writes each byte as two lower-case hex
 * digits, high nibble first, giving 32 characters.
 */
#include "tools/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "tools/errno_text.h"

namespace tools {

platform::Result<std::string> RandomToken() {
  uint8_t bytes[16];
  // A call may fill fewer bytes than asked, so the loop resumes at done. An interrupted call is
  // simply retried.
  for (size_t done = 0; done < sizeof bytes;) {
    const ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Fail("getrandom: " + ErrnoText(errno));
    }
    done += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * sizeof bytes, '\0');
  for (size_t i = 0; i < sizeof bytes; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace tools
