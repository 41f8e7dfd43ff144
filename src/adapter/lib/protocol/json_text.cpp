#include "adapter/lib/protocol/json_text.h"

#include <limits>

#include <fmt/format.h>

#include "adapter/lib/system/utils/json/json.h"
#include "platform/text.h"

namespace adapter::lib::protocol {

namespace {

constexpr char kHex[] = "0123456789abcdef";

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
  system::utils::json::AppendQuoted(&out_, k, true);
  out_ += ':';
}

ObjectWriter& ObjectWriter::Str(std::string_view k, std::string_view value) {
  key(k);
  system::utils::json::AppendQuoted(&out_, value, true);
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
  const std::string want = platform::AsciiLower(key);
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    if (platform::AsciiLower(it.key()) == want) return &*it;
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
