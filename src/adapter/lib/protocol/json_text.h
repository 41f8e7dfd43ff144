// JSON text of the bus messages, for this library's own .cpp files.
//
// The writer gives the bytes the platform's JSON writer gives: members in
// the order written, no whitespace, <, > and & as \u003c, \u003e, \u0026,
// U+2028 and U+2029 escaped, bytes outside UTF-8 as \ufffd. Bodies are read
// by tools/json's checked reader with the bus wording (kBusJSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "tools/json/json.h"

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

// How bus bodies are read: keys match exactly, else regardless of ASCII
// case; unknown keys are skipped; a missing or null member leaves its field
// alone; a member of the wrong kind or out of range is an error; the bounds
// are those of every bus body.
inline constexpr tools::json::Options kBusJSON = tools::json::kBusBody;

// Parses body, which must be a JSON object. Error texts never quote the body.
platform::Error ParseObject(std::string_view body, nlohmann::json* out);

}  // namespace adapter::lib::protocol
