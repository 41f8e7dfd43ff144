// The request records of the device routes.
//
// The JSON forms are in internal/protocol/device_json.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "tools/recorddevice/recorddevice.h"

namespace internal::protocol {

struct DeviceListReq {
  std::string IP{};    // ip: part of the IP; empty: no filter
  std::string Name{};  // name: part of the name; empty: no filter
  int64_t Status = 0;  // status: accepted, not used
  int64_t Page = 0;    // page, from 0
  int64_t Limit = 0;   // limit: below 1 is 20
};

// Reading one fails unless "ip" is a recorder address (tools::recorddevice::ValidAddress):
// nothing else is stored or called.
struct AddDeviceReq {
  std::string IP{};        // ip
  std::string Name{};      // name
  std::string DevID{};     // dev_id
  std::string Position{};  // position
  std::string Username{};  // username, as typed
  std::string Password{};  // password, as typed
};

// "ip" as in AddDeviceReq.
struct ModifyDeviceReq {
  int64_t ID = 0;          // id: the row
  std::string IP{};        // ip
  std::string Name{};      // name
  std::string DevID{};     // dev_id
  std::string Position{};  // position
  std::string Username{};  // username: empty keeps the stored one
  std::string Password{};  // password: likewise
};

struct DeviceID {
  int64_t ID = 0;  // id
};

struct BatchControlReq {
  std::vector<int64_t> IDs{};  // ids
  bool SelectedAll = false;    // selected_all: every device, ids ignored
  std::string Action{};        // action: "start", "stop", "pause" or "reboot"
};

// The initialisation request, and the configuration read's answer: the recorder's network
// settings under its own keys, then the row and the two panorama cameras.
struct InitDeviceReq {
  tools::recorddevice::NetworkConfig Network{};  // dhcp, ip, mask, gateway, dns, subNet
  int64_t ID = 0;                                // id: the row
  std::string TeacherIP{};                       // teacher_ip
  std::string StudentIP{};                       // student_ip
};

// These addresses reach rtsp URLs, the device row and the registry: each one given ("ip",
// "mask", "gateway", "dns", "teacher_ip", "student_ip") must be dotted IPv4, strictly.
// The first one that is not: "<key>: invalid ipv4 format".
platform::Error CheckAddresses(const InitDeviceReq& req);

struct BatchActionReq {
  std::vector<int64_t> IDs{};  // ids
  bool SelectedAll = false;    // selected_all: every device, ids ignored
};

struct DeviceFinderReq {
  std::string CIDR{};  // cidr: an IPv4 network, "192.168.1.0/24"
};

}  // namespace internal::protocol
