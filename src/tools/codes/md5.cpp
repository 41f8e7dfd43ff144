/*
 * Computes MD5 and SHA-256 digests through OpenSSL's EVP interface and renders them as lower-case
 * hex. The one-shot functions share digestHex, while Md5Digest keeps one EVP context across Reset,
 * Update and Hex, with ok_ recording whether every step since the last Reset succeeded.
 */
#include "tools/codes/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tools::codes {

namespace {

std::string hex(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Two hex digits per byte, high nibble first: 0x3f becomes "3f".
  std::string out(2 * len, '\0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return out;
}

std::string digestHex(const EVP_MD* md, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fails only when OpenSSL cannot allocate or lacks the digest altogether, which leaves
  // nothing sensible to return.
  if (EVP_Digest(text.data(), text.size(), digest, &len, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return hex(digest, len);
}

}  // namespace

std::string Md5(std::string_view text) { return digestHex(EVP_md5(), text); }

std::string Sha256(std::string_view text) { return digestHex(EVP_sha256(), text); }

Md5Digest::Md5Digest() : ctx_(EVP_MD_CTX_new()) { Reset(); }

Md5Digest::~Md5Digest() { EVP_MD_CTX_free(ctx_); }

void Md5Digest::Reset() {
  // A failed context allocation or init leaves ok_ false, so Update and Hex do nothing until a
  // later Reset succeeds.
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1;
}

void Md5Digest::Update(const char* data, size_t len) {
  // Once any step has failed, later updates are skipped and Hex returns "".
  ok_ = ok_ && EVP_DigestUpdate(ctx_, data, len) == 1;
}

std::string Md5Digest::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &len) != 1) return "";
  // EVP_DigestFinal_ex finishes the context, so ok_ goes false and a second Hex without Reset
  // returns "".
  ok_ = false;
  return hex(digest, len);
}

}  // namespace tools::codes
