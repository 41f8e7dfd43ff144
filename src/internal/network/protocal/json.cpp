/*
 * Converts the host network records to and from JSON. Writing goes through the `to_json` overloads
 * on `nlohmann::ordered_json`, so keys come out in the order they are inserted; the helpers below
 * build one card's config, one card's live state and one routing-table row. Reading goes through
 * the `ReadJSON` overloads, each of which hands `api::ReadObject` a lambda that chains `Read`
 * calls, one per key. The `NetworkConfig` reader descends into the IP, DNS and route readers, and
 * those reach the `IPConfig`, `RouteConfig` and `RouteState` readers. The per-card map reader in
 * the header sits between `IPView` and `IPConfig`.
 */
#include "internal/network/protocal/json.h"

namespace internal::network::protocal {

namespace api = tools::api;
using nlohmann::ordered_json;

namespace {

// All four keys are written even when empty, so a DHCP card still shows an empty `"address"` and
// `"gateway"`.
ordered_json cardConfig(const IPConfig& v) {
  return {{"address", v.Address}, {"netmask", v.Netmask}, {"type", v.Type}, {"gateway", v.Gateway}};
}

ordered_json cardState(const IPStateView& v) {
  return {{"address", v.Address}, {"mac", v.Mac}, {"netmask", v.Netmask}};
}

// Writes all eight columns under the peers' key names, such as `"genMask"` and `"iface"`. On
// reading, only `"iface"` comes back.
ordered_json routeState(const RouteState& v) {
  return {{"destination", v.Destination},
          {"flags", v.Flags},
          {"gateway", v.Gateway},
          {"genMask", v.GenMask},
          {"iface", v.IFace},
          {"metric", v.Metric},
          {"ref", v.Ref},
          {"use", v.Use}};
}

}  // namespace

// `"gateway"` and `"type"` are always written; `"net"`, `"netmask"` and `"host"` are written only
// when set. An empty default route therefore writes as `{"gateway":"","type":""}`.
void to_json(ordered_json& j, const RouteConfig& v) {
  j = ordered_json::object();
  j["gateway"] = v.Gateway;
  if (!v.Net.empty()) j["net"] = v.Net;
  if (!v.Netmask.empty()) j["netmask"] = v.Netmask;
  j["type"] = v.Type;
  if (!v.Host.empty()) j["host"] = v.Host;
}

// An absent IP config is written as `{}`, and an absent DNS or route config as `[]`, so a reply
// does not tell absent apart from empty.
void to_json(ordered_json& j, const NetworkConfig& v) {
  ordered_json config = ordered_json::object(), state = ordered_json::object();
  if (v.IPView.Config) {
    for (const auto& [card, c] : *v.IPView.Config) config[card] = cardConfig(c);
  }
  for (const auto& [card, s] : v.IPView.State) state[card] = cardState(s);

  ordered_json routes = ordered_json::array(), table = ordered_json::array();
  if (v.RouteView.Config) {
    for (const auto& r : *v.RouteView.Config) routes.push_back(r);
  }
  for (const auto& r : v.RouteView.State) table.push_back(routeState(r));

  // `"default"` is always written through the `RouteConfig` writer, whatever the rest of the route
  // view holds.
  j = ordered_json{
      {"ip", {{"config", std::move(config)}, {"state", std::move(state)}}},
      {"dns",
       {{"config", v.DnsView.Config ? ordered_json(*v.DnsView.Config) : ordered_json::array()},
        {"state", ordered_json(v.DnsView.State)}}},
      {"route",
       {{"config", std::move(routes)},
        {"state", std::move(table)},
        {"default", v.RouteView.Default}}},
      {"reboot", v.Reboot}};
}

// Unknown keys are not read. As the tests show, a null `"route"` leaves `RouteView.Config` absent.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, NetworkConfig* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("ip", &out->IPView)
        .Read("dns", &out->DnsView)
        .Read("route", &out->RouteView)
        .Read("reboot", &out->Reboot);
  });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, IPView* out) {
  // Only `"config"` is read; the request's `"state"` map is skipped, whatever its shape.
  return api::ReadObject(j, path, [&](api::ObjectReader& r) { r.Read("config", &out->Config); });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, DnsView* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) { r.Read("config", &out->Config); });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, RouteView* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    // The `"state"` rows go through the `RouteState` reader, which keeps only `"iface"`.
    r.Read("config", &out->Config).Read("state", &out->State).Read("default", &out->Default);
  });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, IPConfig* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("address", &out->Address)
        .Read("netmask", &out->Netmask)
        .Read("type", &out->Type)
        .Read("gateway", &out->Gateway);
  });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, RouteConfig* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("gateway", &out->Gateway)
        .Read("net", &out->Net)
        .Read("netmask", &out->Netmask)
        .Read("type", &out->Type)
        .Read("host", &out->Host);
  });
}

// The other seven columns stay empty after a read.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, RouteState* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) { r.Read("iface", &out->IFace); });
}

}  // namespace internal::network::protocal
