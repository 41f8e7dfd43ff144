/*
 * Provides byte-level text helpers: UTF-8 sequence checking, quoting with escapes, ASCII trimming
 * and case folding, base64 in both directions, and errno descriptions. Utf8Length is the shared
 * core: ValidUtf8 walks a string by its result, and Quote uses it to copy whole multibyte
 * sequences unchanged while escaping single bytes. The base64 encoder and decoder share one
 * alphabet table. The decoder reports failures through Result, giving the offset of the offending
 * byte. No function keeps state between calls.
 */
#include "platform/text.h"

#include <string.h>

#include <cctype>
#include <cstdint>

#include <fmt/format.h>

namespace platform {

namespace {
// Maps only A to Z, without regard to locale; every other byte, including any byte above 0x7f, is
// returned as is.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Accepts space and the range from tab through carriage return: tab, line feed, vertical tab, form
// feed and carriage return.
bool spaceASCII(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

size_t Utf8Length(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Checks for a continuation byte at i, bounded by the size so that a truncated sequence yields
  // 0; lo and hi narrow the allowed range for the second byte after some lead bytes.
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  unsigned c = b(0);
  if (c < 0x80) return 1;
  // Lead bytes 0xc0 and 0xc1 fall through to the final 0 because they could only start overlong
  // two-byte forms.
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    // After 0xe0 the second byte must be at least 0xa0, which rejects overlong forms; after 0xed
    // it must be at most 0x9f, which rejects surrogates, so ed a0 80 returns 0.
    unsigned lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    // After 0xf0 the second byte must be at least 0x90, and 0xf4 caps it at 0x8f, which keeps code
    // points at or below U+10FFFF.
    unsigned lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Each step skips one whole sequence; a length of 0 marks an invalid or truncated sequence, so
    // the loop ends instead of stalling.
    const size_t n = Utf8Length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    // A valid multibyte sequence is copied verbatim; a lone byte, whether ASCII or invalid, goes
    // through the switch, so a bad lead byte is escaped and scanning resumes at the next byte.
    size_t len = Utf8Length(s);
    if (len > 1) {
      out.append(s.substr(0, len));
      s.remove_prefix(len);
      continue;
    }
    s.remove_prefix(1);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Example: byte 0xff becomes \xff through kHex[15] twice; DEL (0x7f) is escaped the same
        // way.
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && spaceASCII(s.front())) s.remove_prefix(1);
  while (!s.empty() && spaceASCII(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

namespace {
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Every group of 3 input bytes, including a short last group, yields 4 characters, so 4 bytes
  // reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  auto byte = [&](size_t i) -> uint32_t {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : 0;
  };
  for (size_t i = 0; i < in.size(); i += 3) {
    // Bytes past the end read as 0, and the last one or two sextets become '=' when the group ran
    // short: "f" gives Zg==.
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kBase64[v >> 18 & 63];
    out += kBase64[v >> 12 & 63];
    out += i + 1 < in.size() ? kBase64[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kBase64[v & 63] : '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // sextets in acc
  int padding = 0;  // "=" seen
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Line breaks are dropped anywhere, even between fill characters.
    if (c == '\r' || c == '\n') continue;
    auto bad = [&] { return Fail(fmt::format("illegal base64 data at input byte {}", i)); };
    if (c == '=') {
      // Fill only ends a group of two or three symbols.
      if (have < 2 || have + padding >= 4) return bad();
      ++padding;
      continue;
    }
    const char* pos = std::char_traits<char>::find(kBase64, 64, c);
    // Any symbol after an '=' fails, so data cannot follow a padded group: Zg==Zg== fails at byte
    // 4.
    if (pos == nullptr || padding > 0) return bad();
    // acc holds up to four sextets, 24 bits, and is flushed as three bytes once full.
    acc = acc << 6 | static_cast<uint32_t>(pos - kBase64);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8 & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  // Input that ended on a group boundary with no fill is complete.
  if (have == 0 && padding == 0) return out;
  // A final partial group must be padded to four; Zm9 has three symbols and no fill, so it fails
  // at offset 3, the input size.
  if (have + padding != 4) {
    return Fail(fmt::format("illegal base64 data at input byte {}", text.size()));
  }
  // Two sextets hold 12 bits, and the top 8 form one byte; three sextets hold 18 bits and give two
  // bytes, with the low 2 bits dropped.
  if (have == 2) {
    out += static_cast<char>(acc >> 4);
  } else {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2 & 0xff);
  }
  return out;
}

std::string ErrnoText(int err) {
  // This GNU function returns null for a value it does not know.
  const char* descr = ::strerrordesc_np(err);
  if (descr == nullptr) return "errno " + std::to_string(err);
  std::string text = descr;
  // Only the first character is lowered; the rest of the description keeps its case.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace platform
