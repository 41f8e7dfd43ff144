/*
 * Reads the device-management request bodies, writes the device-init request, and checks the IPv4
 * fields of an init request. Add and modify run `requireIP` only after the whole object reads
 * without error, so a missing address is reported as empty rather than as a read failure. The init
 * writer starts from `tools::recorddevice::EncodeJSON` of the network part and then sets the three
 * remaining keys. `CheckAddresses` is a separate call the caller must make; the reader does not
 * run it.
 */
#include "internal/protocol/device.h"

#include <utility>

#include <fmt/format.h>

#include "internal/protocol/device_json.h"
#include "internal/util/ipv4.h"
#include "tools/recorddevice/address.h"
#include "tools/recorddevice/json.h"

namespace internal::protocol {

namespace api = tools::api;

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, DeviceListReq* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("ip", &out->IP)
        .Read("name", &out->Name)
        .Read("status", &out->Status)
        .Read("page", &out->Page)
        .Read("limit", &out->Limit);
  });
}

namespace {

// A device without an address cannot be reached, nor told apart from others; one with
// anything beside the address would send its calls elsewhere.
platform::Error requireIP(std::string_view path, const std::string& ip) {
  // The error names the `ip` member under the request's own path.
  const std::string key = tools::json::MemberPath(path, "ip");
  // An empty address is reported as empty before `ValidAddress` is tried.
  if (ip.empty()) return tools::json::EmptyError(key);
  if (tools::recorddevice::ValidAddress(ip)) return {};
  return platform::Error(
      fmt::format("{} must be an IPv4 address or a host name, with an optional port", key));
}

}  // namespace

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, AddDeviceReq* out) {
  platform::Error err = api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("ip", &out->IP)
        .Read("name", &out->Name)
        .Read("dev_id", &out->DevID)
        .Read("position", &out->Position)
        .Read("username", &out->Username)
        .Read("password", &out->Password);
  });
  // A read error wins; the address check runs only on an object that read cleanly.
  return err ? err : requireIP(path, out->IP);
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, ModifyDeviceReq* out) {
  platform::Error err = api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("id", &out->ID)
        .Read("ip", &out->IP)
        .Read("name", &out->Name)
        .Read("dev_id", &out->DevID)
        .Read("position", &out->Position)
        .Read("username", &out->Username)
        .Read("password", &out->Password);
  });
  // The `"id"` field is read but not checked here.
  return err ? err : requireIP(path, out->IP);
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, DeviceID* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) { r.Read("id", &out->ID); });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, BatchControlReq* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("ids", &out->IDs).Read("selected_all", &out->SelectedAll).Read("action", &out->Action);
  });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, InitDeviceReq* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    // The network fields are read from top-level keys, not from a nested object; `"subNet"` keeps
    // the peers' spelling.
    r.Read("dhcp", &out->Network.DHCP)
        .Read("ip", &out->Network.IP)
        .Read("mask", &out->Network.Mask)
        .Read("gateway", &out->Network.Gateway)
        .Read("dns", &out->Network.Dns)
        .Read("subNet", &out->Network.SubNet)
        .Read("id", &out->ID)
        .Read("teacher_ip", &out->TeacherIP)
        .Read("student_ip", &out->StudentIP);
  });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, BatchActionReq* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("ids", &out->IDs).Read("selected_all", &out->SelectedAll);
  });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, DeviceFinderReq* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) { r.Read("cidr", &out->CIDR); });
}

void to_json(nlohmann::ordered_json& j, const InitDeviceReq& v) {
  // `"id"`, `"teacher_ip"` and `"student_ip"` are set on the object that `EncodeJSON` built from
  // the network fields.
  j = tools::recorddevice::EncodeJSON(v.Network);
  j["id"] = v.ID;
  j["teacher_ip"] = v.TeacherIP;
  j["student_ip"] = v.StudentIP;
}

// Empty fields are skipped, so a request that leaves an address blank passes. The first bad field
// stops the check, with the key prefixed to the conversion message (as in `"mask: …"`) and the
// original error kept as the cause.
platform::Error CheckAddresses(const InitDeviceReq& req) {
  // `dhcp` and `subNet` are not among the checked fields.
  const std::pair<std::string_view, const std::string*> addresses[] = {
      {"ip", &req.Network.IP},   {"mask", &req.Network.Mask},    {"gateway", &req.Network.Gateway},
      {"dns", &req.Network.Dns}, {"teacher_ip", &req.TeacherIP}, {"student_ip", &req.StudentIP}};
  for (const auto& [key, text] : addresses) {
    if (text->empty()) continue;
    if (auto ok = util::Ipv4StringToInt(*text); !ok) {
      return platform::Error(fmt::format("{}: {}", key, ok.error().Message()), ok.error());
    }
  }
  return {};
}

}  // namespace internal::protocol
