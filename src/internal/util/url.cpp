/*
 * Parses a URL into its parts and formats it back, so ReplaceHost can swap only the host. Parse
 * rejects control characters, then takes off the fragment, the scheme, the query and the "//"
 * authority, checking escapes and the port; Format rebuilds the text, percent-encoding host, path
 * and fragment bytes outside each part's allowed set.
 */
#include "internal/util/url.h"

#include <cctype>
#include <optional>

namespace internal::util {

namespace {

// The parts of a URL the way the host tools split it.
struct Url {
  std::string scheme;
  std::string opaque;  // the rest of "mailto:x" style addresses
  std::optional<std::string> userinfo;
  std::string host;  // name and port
  std::string path;  // as written
  // Set when the URL ends in a lone "?", so Format writes the "?" back although query is empty.
  bool force_query = false;
  std::string query;     // as written, without "?"
  std::string fragment;  // as written, without "#"
};

platform::Error ParseError(std::string_view what) {
  return platform::Error("parse url: " + std::string(what));
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every "%" starts a two-digit escape.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both hex digits must lie inside s: "%4" at the end or "%zz" fails.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool Unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// Percent-encodes each byte that keep() refuses; escapes already there stay.
template <class Keep>
std::string Escape(std::string_view s, Keep keep, bool keep_escapes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // keep_escapes lets an existing "%41" pass unchanged instead of becoming "%2541".
    if (keep(c) || (keep_escapes && c == '%')) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

bool HostChar(char c) {
  // Brackets and ':' are kept, so a bracketed IPv6 literal and its port come out unencoded.
  return Unreserved(c) || std::string_view("!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}
bool PathChar(char c) {
  return Unreserved(c) || std::string_view("!$&'()*+,;=:@[]/").find(c) != std::string_view::npos;
}
bool FragmentChar(char c) {
  return Unreserved(c) || std::string_view("!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

// A port after the host, when there is one, is digits only.
platform::Error CheckHost(std::string_view host) {
  std::string_view port;
  // For a bracketed host the port can only follow the closing "]", since the colons inside belong
  // to the address.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return ParseError("missing ']' in host");
    port = host.substr(close + 1);
    if (!port.empty() && port.front() != ':') {
      return ParseError("invalid port \"" + std::string(port) + "\" after host");
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Without brackets the last ':' starts the port, so "host:80x" fails on the "x".
    port = host.substr(colon);
  }
  // The leading ':' is skipped before the digit check, so an empty port after ':' passes.
  for (char c : port.substr(port.empty() ? 0 : 1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return ParseError("invalid port \"" + std::string(port) + "\" after host");
    }
  }
  if (!ValidEscapes(host)) return ParseError("invalid URL escape");
  return {};
}

platform::Result<Url> Parse(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return platform::Fail(ParseError("invalid control character in URL"));
    }
  }
  Url u;
  std::string_view rest = raw;
  // The fragment is split off at the first '#' before anything else, so a '?' or ':' after it
  // stays in the fragment.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (!ValidEscapes(u.fragment)) return platform::Fail(ParseError("invalid URL escape"));
  }

  // A scheme is a letter, then letters, digits, "+", "-" or "."; a first
  // character that cannot start one means there is none.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (c == ':') {
      if (i == 0) return platform::Fail(ParseError("missing protocol scheme"));
      for (char s : rest.substr(0, i)) {
        u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      }
      rest = rest.substr(i + 1);
      break;
    }
    if (i > 0 &&
        (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      continue;
    }
    // Any other character ends the scan with no scheme, e.g. the "/" in "/a:b" or the leading
    // digit in "1a:b".
    break;
  }

  // Only a single '?' at the very end sets force_query; otherwise the first '?' splits off the
  // query.
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    // With a scheme and no leading '/', the rest is opaque, as in "mailto:x", and no host or path
    // is parsed.
    if (!u.scheme.empty()) {
      u.opaque = rest;
      return u;
    }
    // "a:b/c" without a scheme would read back as one.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return platform::Fail(ParseError("first path segment in URL cannot contain colon"));
    }
  }
  // "//" starts an authority; without a scheme a "///" start is left as path.
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' separates userinfo from host, so an earlier '@' stays in userinfo.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (platform::Error err = CheckHost(authority); err) return platform::Fail(err);
    u.host = authority;
  }
  if (!ValidEscapes(rest)) return platform::Fail(ParseError("invalid URL escape"));
  u.path = rest;
  return u;
}

std::string Format(const Url& u) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.userinfo) {
      // "//" is written only when a host, path or userinfo follows it.
      if (!u.host.empty() || !u.path.empty() || u.userinfo) out += "//";
      if (u.userinfo) out += *u.userinfo + "@";
      out += Escape(u.host, HostChar, false);
    }
    const std::string path = Escape(u.path, PathChar, true);
    // A path not starting with '/' after a host gets one added, so host and path stay apart.
    if (!path.empty() && path.front() != '/' && !u.host.empty()) out += '/';
    out += path;
  }
  if (u.force_query || !u.query.empty()) out += "?" + u.query;
  if (!u.fragment.empty()) out += "#" + Escape(u.fragment, FragmentChar, true);
  return out;
}

}  // namespace

platform::Result<std::string> ReplaceHost(std::string_view url, std::string_view host) {
  platform::Result<Url> parsed = Parse(url);
  if (!parsed) return platform::Fail(parsed.error());
  parsed->host = host;
  return Format(*parsed);
}

}  // namespace internal::util
