// The body of /basics/update.
//
// The JSON form for handlers is in internal/protocol/json.h.
#pragma once

#include <string>

namespace internal::protocol {

struct BasicUpdateRequest {
  std::string Name{};       // "name"
  std::string Logo{};       // "logo"
  std::string Watermark{};  // "watermark"
};

}  // namespace internal::protocol
