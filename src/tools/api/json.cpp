/*
 * Writes JSON text straight into one string, giving the same bytes Dump gives for the same values.
 * Value copies a string between quotes as it stands when plainText finds nothing to escape, and
 * hands anything else to Dump. A single flag, first_, carries all comma state: separate writes a
 * comma before every item except the first in the current object or array. Begin sets the flag,
 * and End and each written value clear it.
 */
#include "tools/api/json.h"

#include "platform/text.h"

namespace tools::api {

namespace {

// Valid UTF-8 with nothing to escape, which Dump writes as it stands.
bool plainText(std::string_view s) {
  // Steps one UTF-8 sequence at a time. A length of 0 from Utf8Length marks bytes that are not
  // UTF-8, which sends the text to Dump for U+FFFD.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\') return false;
      ++i;
      continue;
    }
    size_t n = platform::Utf8Length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

void JSONWriter::separate() {
  // After BeginObject().Member("a", 1) the text is {"a":1. A following Member("b", 2) finds first_
  // false and writes a comma first, giving {"a":1,"b":2.
  if (!first_) out_ += ',';
  first_ = false;
}

JSONWriter& JSONWriter::BeginObject() {
  separate();
  out_ += '{';
  first_ = true;
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  out_ += '}';
  first_ = false;
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  separate();
  out_ += '[';
  first_ = true;
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  out_ += ']';
  first_ = false;
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view key) {
  Value(key);
  out_ += ':';
  first_ = true;  // the member's value takes no comma
  return *this;
}

JSONWriter& JSONWriter::Value(std::string_view text) {
  separate();
  if (!plainText(text)) {
    // Escapes and broken bytes: exactly as Dump writes them.
    out_ += Dump(nlohmann::ordered_json(std::string(text)));
    return *this;
  }
  const size_t at = out_.size();
  // Grows the string once for the text and both quotes, then fills it in place.
  out_.resize(at + text.size() + 2);
  char* p = out_.data() + at;
  *p = '"';
  text.copy(p + 1, text.size());
  p[text.size() + 1] = '"';
  return *this;
}

JSONWriter& JSONWriter::Raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

}  // namespace tools::api
