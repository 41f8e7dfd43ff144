#include "record/system/tools/random.h"

#include <random>

#include "platform/random/random.h"

namespace record::system::tools {

std::string RandomString(int n, std::string_view charset) {
  if (n <= 0) return "";
  const std::string_view alphabet = charset.empty() ? kRandomAlphabet : charset;
  std::string out(static_cast<size_t>(n), '\0');
  // The process's one random source (seeded from the kernel, one per thread).
  std::mt19937_64& engine = platform::random::Generator();
  if (alphabet.size() <= 0xff) {
    const auto len = static_cast<unsigned>(alphabet.size());
    uint64_t bits = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (i % 8 == 0) bits = engine();
      const auto byte = static_cast<unsigned>(bits & 0xff);
      bits >>= 8;
      out[i] = alphabet[byte % len];
    }
  } else {
    // A byte cannot index this many; draw the index itself.
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    for (char& c : out) c = alphabet[pick(engine)];
  }
  return out;
}

int RandInt(int n) {
  if (n <= 0) return 0;
  return std::uniform_int_distribution<int>(0, n - 1)(platform::random::Generator());
}

}  // namespace record::system::tools
