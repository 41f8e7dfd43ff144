/*
 * Parses a multipart/form-data body handed over in pieces. Feed appends each piece to pending_ and
 * calls step until it makes no progress. step moves through preamble, delimiter, headers and body,
 * and back to the delimiter for each further part, until the closing "--" leads to the epilogue.
 * Part data goes to on_data_ as soon as it is known not to start a delimiter. Each part's header
 * block is parsed by headers into a Part for on_part_. Any error from a callback or a limit ends
 * the Feed call that met it. Finish reports whether the closing delimiter was seen.
 */
#include "tools/api/multipart.h"

#include <string.h>

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"

namespace tools::api {

namespace {

// Upper bounds: bytes of one part's header block, blanks allowed after a delimiter, and length of
// the boundary.
constexpr size_t kMaxHeaders = 16 * 1024;
constexpr size_t kMaxPadding = 256;
constexpr size_t kMaxBoundary = 200;

// Built once on first use and returned by reference on every call.
const platform::Error& malformed() {
  static const platform::Error err("malformed multipart body");
  return err;
}

// The parameters after the first ';' of a header value: key (lower case)
// and value, a quoted one unquoted.
std::vector<std::pair<std::string, std::string>> parameters(std::string_view v) {
  // For `form-data; name="a\"b"; filename=x` this yields ("name", `a"b`) and ("filename", "x"). A
  // key without '=' gets an empty value, and empty keys from ";;" are dropped.
  std::vector<std::pair<std::string, std::string>> out;
  // Text before the first ';' is the value itself, not a parameter.
  size_t i = v.find(';');
  if (i == std::string_view::npos) return out;
  ++i;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
    size_t key_start = i;
    while (i < v.size() && v[i] != '=' && v[i] != ';') ++i;
    std::string key =
        platform::ToLowerASCII(platform::TrimBlanks(v.substr(key_start, i - key_start)));
    std::string value;
    if (i < v.size() && v[i] == '=') {
      ++i;
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
      if (i < v.size() && v[i] == '"') {
        ++i;
        while (i < v.size() && v[i] != '"') {
          // Only \" and \\ are escapes: browsers send backslashes of
          // names as they are.
          if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) ++i;
          // A backslash before any other byte, or at the end, is kept as it is.
          value += v[i++];
        }
        // Skips the closing quote when there is one, then drops anything up to the next ';'. An
        // unclosed quote runs to the end of the value.
        if (i < v.size()) ++i;
        while (i < v.size() && v[i] != ';') ++i;
      } else {
        size_t value_start = i;
        while (i < v.size() && v[i] != ';') ++i;
        value = std::string(platform::TrimBlanks(v.substr(value_start, i - value_start)));
      }
    }
    if (!key.empty()) out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace

// Only the first "boundary" parameter counts, matched in any letter case. If it is empty or longer
// than kMaxBoundary, the search stops and fails even when a later boundary follows.
platform::Result<std::string> MultipartReader::Boundary(std::string_view content_type) {
  for (auto& [k, v] : parameters(content_type)) {
    if (k != "boundary") continue;
    if (v.empty() || v.size() > kMaxBoundary) break;
    return std::move(v);
  }
  return platform::Fail("multipart form without a boundary");
}

MultipartReader::MultipartReader(std::string boundary, OnPart on_part, OnData on_data,
                                 Limits limits)
    : delimiter_("\r\n--" + boundary),
      on_part_(std::move(on_part)),
      on_data_(std::move(on_data)),
      limits_(limits),
      // The first delimiter may open the body with no line break before it.
      pending_("\r\n") {}

platform::Error MultipartReader::Feed(std::string_view data) {
  // What was handled goes once per piece, not once per part: a piece may hold thousands.
  pending_.erase(0, start_);
  start_ = 0;
  pending_.append(data);
  bool progressed = true;
  // Each step makes at most one state change. The loop repeats until a step can do nothing more
  // with the bytes it has.
  while (progressed) {
    progressed = false;
    if (platform::Error err = step(progressed)) return err;
  }
  return {};
}

// Only the epilogue, reached after the closing "--", counts as a complete body.
platform::Error MultipartReader::Finish() const {
  if (state_ == State::kEpilogue) return {};
  return platform::Error("multipart body ends before its closing boundary");
}

platform::Error MultipartReader::step(bool& progressed) {
  // A view into pending_. It stays valid through the step, because consume only moves start_ and
  // never changes the string.
  const std::string_view p = std::string_view(pending_).substr(start_);
  auto find = [&](std::string_view needle) -> size_t {
    const void* at = ::memmem(p.data(), p.size(), needle.data(), needle.size());
    return at == nullptr ? std::string::npos
                         : static_cast<size_t>(static_cast<const char*>(at) - p.data());
  };
  // All but the bytes that may begin a delimiter.
  auto safe = [&] { return p.size() < delimiter_.size() ? 0 : p.size() - (delimiter_.size() - 1); };
  auto consume = [&](size_t n) { start_ += n; };

  switch (state_) {
    // Bytes before the first delimiter are dropped. Because pending_ starts with "\r\n", a body
    // that opens with "--boundary" matches here.
    case State::kPreamble: {
      size_t at = find(delimiter_);
      if (at == std::string::npos) {
        consume(safe());
        return {};
      }
      consume(at + delimiter_.size());
      state_ = State::kAfterDelimiter;
      progressed = true;
      return {};
    }
    case State::kAfterDelimiter: {
      if (p.size() < 2) return {};
      // "--" right after a delimiter closes the body, and everything after it is epilogue.
      if (p.starts_with("--")) {
        consume(p.size());
        state_ = State::kEpilogue;
        progressed = true;
        return {};
      }
      size_t i = 0;
      while (i < p.size() && (p[i] == ' ' || p[i] == '\t')) ++i;
      // Checked before waiting for more bytes, so a long run of blanks cannot grow pending_
      // without bound.
      if (i > kMaxPadding) return malformed();
      if (p.size() - i < 2) return {};
      // Anything else after the boundary, such as "--b0undaryjunk", means the delimiter was not a
      // real one.
      if (p.substr(i, 2) != "\r\n") return malformed();
      consume(i + 2);
      // Refused before its headers are read, so nothing of it reaches on_part_.
      if (++parts_ > limits_.parts) {
        return platform::Error(fmt::format("multipart form of more than {} parts", limits_.parts));
      }
      state_ = State::kHeaders;
      progressed = true;
      return {};
    }
    case State::kHeaders: {
      // A part with no headers has its blank line at once: end is 0 and only the 2 bytes of "\r\n"
      // are consumed.
      size_t end = p.starts_with("\r\n") ? 0 : find("\r\n\r\n");
      if (end == std::string::npos) {
        // With no blank line yet, it waits for more bytes unless the pending block already exceeds
        // kMaxHeaders.
        return p.size() > kMaxHeaders ? platform::Error("multipart part headers too long")
                                      : platform::Error();
      }
      if (end > kMaxHeaders) return platform::Error("multipart part headers too long");
      consume(end == 0 ? 2 : end + 4);
      // p still shows the header bytes after consume, since only start_ moved.
      if (platform::Error err = headers(p.substr(0, end))) return err;
      state_ = State::kBody;
      progressed = true;
      return {};
    }
    case State::kBody: {
      size_t at = find(delimiter_);
      // Passes on everything before a found delimiter, or else everything that cannot begin one.
      // The "\r\n" before a delimiter belongs to the delimiter, so it never reaches the part's
      // data.
      size_t n = at == std::string::npos ? safe() : at;
      // Skips calling on_data_ with nothing, as happens when the delimiter is at the start of p.
      if (n > 0) {
        if (platform::Error err = on_data_(p.substr(0, n))) return err;
      }
      if (at == std::string::npos) {
        consume(n);
        return {};
      }
      consume(at + delimiter_.size());
      state_ = State::kAfterDelimiter;
      progressed = true;
      return {};
    }
    case State::kEpilogue:
      // Epilogue bytes are consumed and ignored.
      consume(p.size());
      return {};
  }
  return {};
}

// Header lines without a colon are skipped. Names match in any letter case. For "name" and
// "filename", a later parameter overwrites an earlier one, and a later Content-Type line replaces
// an earlier one.
platform::Error MultipartReader::headers(std::string_view block) {
  Part part;
  bool disposition = false;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    // The last line of the block has no "\r\n" after it.
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = platform::ToLowerASCII(platform::TrimBlanks(line.substr(0, colon)));
    std::string_view value = platform::TrimBlanks(line.substr(colon + 1));
    // Only the disposition type before ';' must be form-data. Any other type, such as attachment,
    // makes the body malformed.
    if (name == "content-disposition") {
      if (platform::ToLowerASCII(platform::TrimBlanks(value.substr(0, value.find(';')))) !=
          "form-data")
        return malformed();
      disposition = true;
      for (auto& [k, v] : parameters(value)) {
        if (k == "name") part.name = std::move(v);
        if (k == "filename") part.filename = std::move(v);
      }
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }
  if (!disposition) return platform::Error("multipart part without a form-data disposition");
  // Refused before anything of it is spooled.
  if (part.File() && ++file_parts_ > limits_.file_parts) {
    return platform::Error(
        fmt::format("multipart form of more than {} file parts", limits_.file_parts));
  }
  // An error from on_part_ is returned through step to Feed and stops the reading.
  return on_part_(part);
}

}  // namespace tools::api
