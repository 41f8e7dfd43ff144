// The calls to the platform's sign-on application ("sso" on the bus).
//
// Each is a synchronous request on "/sso/input/<id>/<primitive>" that waits
// at most 3 s; the reply comes back under "/" + app + "/res/", which the
// caller's bus client must subscribe. Every failure is -1 with an empty
// result, logged once here: a refused login (answered at once) and a silent
// or unreachable sign-on service (after the wait) look alike to the caller.
// Never call these from a bus message handler.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "adapter/lib/mqtt/mqtt.h"
#include "adapter/lib/protocol/protocol.h"

namespace adapter::lib::api {

using RetCode = mqtt::RetCode;

// 0 with result filled when the reply has a token; "ret" is not looked at.
RetCode Login(std::string_view user, std::string_view password, std::string_view app,
              protocol::LoginDataResp* result, mqtt::Bus& bus = mqtt::Default());

RetCode RefreshByToken(std::string_view token, std::string_view app,
                       protocol::LoginDataResp* result, mqtt::Bus& bus = mqtt::Default());

// The sign-on service's index address and 0, or "" and -1.
std::pair<std::string, RetCode> GetSSOIndexUrl(std::string_view app,
                                               mqtt::Bus& bus = mqtt::Default());

}  // namespace adapter::lib::api
