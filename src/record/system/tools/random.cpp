#include "record/system/tools/random.h"

#include <ctime>
#include <mutex>
#include <random>

namespace record::system::tools {

namespace {

struct Source {
  std::mutex mu;  // guards engine
  std::mt19937_64 engine{static_cast<uint64_t>(std::time(nullptr))};
};

// One generator for the process: seeding per call from the clock would hand
// out the same text to every caller within a second.
Source& Shared() {
  static auto* source = new Source();  // never destroyed: usable during exit
  return *source;
}

}  // namespace

std::string RandomString(int n, std::string_view charset) {
  if (n <= 0) return "";
  const std::string_view alphabet = charset.empty() ? kRandomAlphabet : charset;
  std::string out(static_cast<size_t>(n), '\0');
  Source& src = Shared();
  std::lock_guard lock(src.mu);
  if (alphabet.size() <= 0xff) {
    const auto len = static_cast<unsigned>(alphabet.size());
    uint64_t bits = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (i % 8 == 0) bits = src.engine();
      const auto byte = static_cast<unsigned>(bits & 0xff);
      bits >>= 8;
      out[i] = alphabet[byte % len];
    }
  } else {
    // A byte cannot index this many; draw the index itself.
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    for (char& c : out) c = alphabet[pick(src.engine)];
  }
  return out;
}

int RandInt(int n) {
  if (n <= 0) return 0;
  Source& src = Shared();
  std::lock_guard lock(src.mu);
  return std::uniform_int_distribution<int>(0, n - 1)(src.engine);
}

}  // namespace record::system::tools
