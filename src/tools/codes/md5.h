// Digests: MD5 for the recorders' login, stored device credentials and the netdisk's block
// sums, SHA-256 where a secret is kept only to be recognised again.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tools::codes {

// The MD5 digest of text's bytes as 32 lower-case hexadecimal digits.
std::string Md5(std::string_view text);
// The SHA-256 digest, 64 lower-case hexadecimal digits.
std::string Sha256(std::string_view text);

// An MD5 over bytes given piece by piece.
class Md5Digest {
 public:
  Md5Digest();
  ~Md5Digest();
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;

  // Starts over.
  void Reset();
  void Update(const char* data, size_t len);
  // 32 lower-case hexadecimal digits of what was given since the start; empty when OpenSSL
  // failed. Reset before the next use.
  std::string Hex();

 private:
  evp_md_ctx_st* ctx_;
  bool ok_ = false;
};

}  // namespace tools::codes
