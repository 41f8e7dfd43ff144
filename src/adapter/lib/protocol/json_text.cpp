#include "adapter/lib/protocol/json_text.h"

#include <limits>

#include <fmt/format.h>

#include "platform/text.h"

namespace adapter::lib::protocol {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

}  // namespace

void ObjectWriter::key(std::string_view k) {
  if (out_.size() > 1) out_ += ',';
  quote(k);
  out_ += ':';
}

void ObjectWriter::quote(std::string_view s) {
  out_ += '"';
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      switch (b) {
        case '"':
        case '\\':
          out_ += '\\';
          out_ += static_cast<char>(b);
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\b':
          out_ += legacy_ ? "\\u0008" : "\\b";
          break;
        case '\f':
          out_ += legacy_ ? "\\u000c" : "\\f";
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out_ += "\\u00";
            out_ += kHex[b >> 4];
            out_ += kHex[b & 0xF];
          } else {
            out_ += static_cast<char>(b);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const size_t n = platform::Utf8Length(s);
    if (n == 0) {
      out_ += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    const std::string_view ch = s.substr(0, n);
    if (ch == "\xE2\x80\xA8") {
      out_ += "\\u2028";
    } else if (ch == "\xE2\x80\xA9") {
      out_ += "\\u2029";
    } else {
      out_ += ch;
    }
    s.remove_prefix(n);
  }
  out_ += '"';
}

ObjectWriter& ObjectWriter::Str(std::string_view k, std::string_view value) {
  key(k);
  quote(value);
  return *this;
}

ObjectWriter& ObjectWriter::NullableStr(std::string_view k,
                                        const std::optional<std::string>& value) {
  if (!value) return Raw(k, "null");
  return Str(k, *value);
}

ObjectWriter& ObjectWriter::Int(std::string_view k, int64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::Raw(std::string_view k, std::string_view value) {
  key(k);
  out_ += value;
  return *this;
}

std::string ObjectWriter::Finish() {
  out_ += '}';
  return std::move(out_);
}

const nlohmann::json* ObjectReader::find(std::string_view key) const {
  if (auto it = obj_.find(key); it != obj_.end()) return &*it;
  const std::string want = Lower(key);
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    if (Lower(it.key()) == want) return &*it;
  }
  return nullptr;
}

void ObjectReader::fail(std::string_view key, const nlohmann::json& v, std::string_view type) {
  if (err_) return;
  const std::string field = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  err_ = platform::Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), field, type));
}

ObjectReader& ObjectReader::Str(std::string_view key, std::string* out) {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    fail(key, *v, "string");
  } else {
    *out = v->get<std::string>();
  }
  return *this;
}

ObjectReader& ObjectReader::NullableStr(std::string_view key, std::optional<std::string>* out) {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    fail(key, *v, "string");
  } else {
    *out = v->get<std::string>();
  }
  return *this;
}

bool ObjectReader::readInt(std::string_view key, int64_t min, int64_t max, int64_t* out,
                           std::string_view type) {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return false;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    const auto n = v->get<int64_t>();
    if (n >= min && n <= max) {
      *out = n;
      return true;
    }
  } else if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    if (n <= static_cast<uint64_t>(max)) {
      *out = static_cast<int64_t>(n);
      return true;
    }
  }
  fail(key, *v, type);
  return false;
}

ObjectReader& ObjectReader::Int(std::string_view key, int64_t* out) {
  readInt(key, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), out,
          "int64");
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, int32_t* out) {
  int64_t n = 0;
  if (readInt(key, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &n,
              "int32")) {
    *out = static_cast<int32_t>(n);
  }
  return *this;
}

ObjectReader& ObjectReader::Object(std::string_view key,
                                   const std::function<void(ObjectReader&)>& read) {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_object()) {
    fail(key, *v, "object");
    return *this;
  }
  ObjectReader inner(*v, path_.empty() ? std::string(key) : path_ + "." + std::string(key));
  read(inner);
  if (!err_ && inner.err_) err_ = inner.err_;
  return *this;
}

platform::Error ParseObject(std::string_view body, nlohmann::json* out) {
  try {
    *out = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    return platform::Error(fmt::format("json: syntax error at byte {}", e.byte));
  }
  if (!out->is_object()) {
    return platform::Error(fmt::format("json: cannot unmarshal {} into an object",
                                       out->is_null() ? "null" : KindName(*out)));
  }
  return {};
}

}  // namespace adapter::lib::protocol
