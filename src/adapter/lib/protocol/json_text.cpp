/*
 * Writes JSON object text member by member and parses bus bodies that must be JSON objects.
 * ObjectWriter starts with an opening brace, puts a comma before every member but the first, and
 * adds the closing brace in Finish.
 */
#include "adapter/lib/protocol/json_text.h"

#include <fmt/format.h>

#include "adapter/lib/system/utils/json/json.h"

namespace adapter::lib::protocol {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void ObjectWriter::key(std::string_view k) {
  // out_ starts as "{", so a size above 1 means a member is already written. For example, after
  // Str("a","b") it holds {"a":"b", and the next key is preceded by a comma.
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
  // Absent values are written as the unquoted JSON literal null.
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
  // out_ is moved out, so each writer yields its text only once.
  return std::move(out_);
}

platform::Error ParseObject(std::string_view body, nlohmann::json* out) {
  if (platform::Error err = tools::json::Parse(body, out, kBusJSON)) return err;
  // The checked reader accepts any JSON value. Anything but an object is refused here, and the
  // error names only its kind, never the body.
  if (!out->is_object()) {
    return platform::Error(fmt::format("json: cannot unmarshal {} into an object",
                                       tools::json::KindName(*out, kBusJSON.wording)));
  }
  return {};
}

}  // namespace adapter::lib::protocol
