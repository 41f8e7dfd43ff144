// The web API's request and reply records.
//
// The JSON forms are in internal/protocol/json.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace internal::protocol {

// The session user: stored as JSON under "user:token:" + the session token,
// read back by the login check and kept as the request value "user".
struct SiteLoginResponseUser {
  int64_t ID = 0;
  std::string BasicToken{};  // the platform's token
  // Privilege codes separated by ",".
  std::string PrivilegeList{};
  int64_t Priority = 0;
  int64_t IsSuper = 0;
  std::string IcCard{};
  std::string Phone{};
  std::string UnionID{};
  std::string Desc{};
  std::string Name{};
  std::string Sn{};
  int64_t UserType = 0;
  std::string UpdatePwdTime{};

  // Every course is shown, not only the user's own: "9001" or "9005" held.
  bool CanShowAllCourse() const;
};

// True when an item of the ","-separated list, with white space trimmed from
// both ends, is exactly code.
bool HasPrivilege(std::string_view privilege_list, std::string_view code);

// The session user's JSON text, keys in field order.
std::string ToJSON(const SiteLoginResponseUser& user);
// Reads the JSON text; a missing or null key leaves its field as it is.
platform::Error FromJSON(std::string_view text, SiteLoginResponseUser* user);

}  // namespace internal::protocol
