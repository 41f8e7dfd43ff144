// JSON text of the bus messages, for this library's own .cpp files.
//
// The writer gives the bytes the platform's JSON writer gives: members in
// the order written, no whitespace, <, > and & as \u003c, \u003e, \u0026,
// U+2028 and U+2029 escaped, bytes outside UTF-8 as \ufffd. The reader
// follows the platform's reader: keys match exactly, else regardless of
// ASCII case; unknown keys are skipped; a missing or null member leaves its
// field alone; a member of the wrong kind or out of range is an error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace adapter::lib::protocol {

class ObjectWriter {
 public:
  ObjectWriter& Str(std::string_view key, std::string_view value);
  ObjectWriter& StrOmitEmpty(std::string_view key, std::string_view value) {
    return value.empty() ? *this : Str(key, value);
  }
  ObjectWriter& NullableStr(std::string_view key, const std::optional<std::string>& value);
  ObjectWriter& Int(std::string_view key, int64_t value);
  // value must be JSON text already.
  ObjectWriter& Raw(std::string_view key, std::string_view value);

  std::string Finish();

 private:
  void key(std::string_view k);

  std::string out_ = "{";
};

class ObjectReader {
 public:
  // path names the object in error texts ("" at the top).
  ObjectReader(const nlohmann::json& obj, std::string path = "") : obj_(obj), path_(path) {}

  ObjectReader& Str(std::string_view key, std::string* out);
  ObjectReader& NullableStr(std::string_view key, std::optional<std::string>* out);
  ObjectReader& Int(std::string_view key, int64_t* out);
  ObjectReader& Int(std::string_view key, int32_t* out);
  // A nested object; a null member leaves it alone.
  ObjectReader& Object(std::string_view key, const std::function<void(ObjectReader&)>& read);

  // The first error met.
  platform::Error error() const { return err_; }

 private:
  const nlohmann::json* find(std::string_view key) const;
  void fail(std::string_view key, const nlohmann::json& v, std::string_view type);
  bool readInt(std::string_view key, int64_t min, int64_t max, int64_t* out, std::string_view type);

  const nlohmann::json& obj_;
  std::string path_;
  platform::Error err_;
};

// Parses body, which must be a JSON object. Error texts never quote the body.
platform::Error ParseObject(std::string_view body, nlohmann::json* out);

}  // namespace adapter::lib::protocol
