// The request records of the device routes.
//
// The JSON forms are in internal/protocol/device_json.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace internal::protocol {

struct DeviceListReq {
  std::string IP{};    // ip: part of the IP; empty: no filter
  std::string Name{};  // name: part of the name; empty: no filter
  int64_t Status = 0;  // status: accepted, not used
  int64_t Page = 0;    // page, from 0
  int64_t Limit = 0;   // limit: below 1 is 20
};

struct AddDeviceReq {
  std::string IP{};        // ip
  std::string Name{};      // name
  std::string DevID{};     // dev_id
  std::string Position{};  // position
  std::string Username{};  // username, as typed
  std::string Password{};  // password, as typed
};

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

}  // namespace internal::protocol
