/*
 * Reads the `/basics/update` body's `name`, `logo` and `watermark` strings through
 * `tools::api::ReadObject` and its key rules.
 */
#include "internal/protocol/basics.h"

#include "internal/protocol/json.h"

namespace internal::protocol {

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, BasicUpdateRequest* out) {
  return tools::api::ReadObject(j, path, [&](tools::api::ObjectReader& r) {
    r.Read("name", &out->Name).Read("logo", &out->Logo).Read("watermark", &out->Watermark);
  });
}

}  // namespace internal::protocol
