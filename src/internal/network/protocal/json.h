// JSON forms of the host network's records (nlohmann), kept apart from
// protocal.h so the records' users do not all pay for the JSON library.
// Readers follow the rules of tools/api/json.h; the keys are the peers' own
// ("subNet", "genMask").
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/network/protocal/protocal.h"
#include "tools/api/json.h"

namespace internal::network::protocal {

// Empty parts are written as {} and [].
void to_json(nlohmann::ordered_json& j, const NetworkConfig& v);
void to_json(nlohmann::ordered_json& j, const RouteConfig& v);

// An absent or null "config" stays absent; {} and [] are present and empty.
// Of the "state" parts of a request only the route rows' "iface" is read,
// for the card check; no back end uses them.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, NetworkConfig* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, IPView* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, DnsView* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, RouteView* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, IPConfig* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, RouteConfig* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, RouteState* out);
template <class T>
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path,
                         std::map<std::string, T>* out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return tools::api::KindError(j, path, "object");
  std::map<std::string, T> items;
  for (const auto& [key, value] : j.items()) {
    T item{};
    if (auto err = ReadJSON(value, tools::json::MemberPath(path, key), &item)) return err;
    items[key] = std::move(item);
  }
  *out = std::move(items);
  return {};
}

}  // namespace internal::network::protocal
