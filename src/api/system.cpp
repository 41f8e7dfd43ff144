// /system: system information and the host's network settings; the
// storage route of /basics.
#include <fmt/format.h>

#include "api/handle.h"
#include "internal/dao/dao.h"
#include "internal/network/network.h"
#include "internal/network/protocal/check.h"
#include "internal/network/protocal/json.h"
#include "platform/log/log.h"
#include "tools/system/json.h"

namespace api::handlers {

namespace protocal = internal::network::protocal;
namespace log = platform::log;

namespace {

// The network codes: the web API's own, with no text in the toolkit's table.
constexpr web::ErrorCode kPartlyAppliedReboot = 20214;
constexpr web::ErrorCode kPartlyRestartFailed = 20502;
constexpr web::ErrorCode kRestartFailed = 20503;

web::Error networkError(web::ErrorCode code) {
  const char* text = code == kPartlyRestartFailed ? "网络配置部分失败，网络重启失败"
                                                  : "网络配置部分更新失败，服务器即将重启";
  return web::NewError(code, platform::Error(text));
}

const internal::network::Network& network(const Env& env) {
  static const auto* host = new internal::network::Network();
  return env.network != nullptr ? *env.network : *host;
}

// The address the server is reached at after an applied change: the static
// IPv4 address of the one card named, or, with several, of the card the
// server is reached through. An empty or DHCP card gives none, so the
// configuration never points at an empty host.
std::optional<std::string> serverAddress(protocal::IService& service,
                                         const protocal::NetworkConfig& req) {
  if (!req.IPView.Config || req.IPView.Config->empty()) return std::nullopt;
  const auto& cards = *req.IPView.Config;
  auto card = cards.begin();
  if (cards.size() > 1) card = cards.find(service.GetDefaultIntranetCardInfo().Name);
  if (card == cards.end() || card->second.Type != "static" ||
      !protocal::IsIPv4(card->second.Address)) {
    return std::nullopt;
  }
  return card->second.Address;
}

}  // namespace

web::HandlerResult systemInfo(const Env& env, web::Context& ctx) {
  return Handle(env, ctx, [](Helper& h) { return h.SystemInfo(); });
}

web::HandlerResult storage(const Env& env, web::Context& ctx) {
  return Handle(env, ctx, [](Helper& h) { return h.StorageInfo(); });
}

web::HandlerResult networkList(const Env& env, web::Context& ctx) {
  return Handle(env, ctx, [&](Helper&) -> web::HandlerResult {
    return web::Data(network(env).NewService()->GetNetOverview());
  });
}

web::HandlerResult setNetwork(const Env& env, web::Context& ctx) {
  return Handle<protocal::NetworkConfig>(
      env, ctx, [&](Helper& h, const protocal::NetworkConfig& req) -> web::HandlerResult {
        const auto& net = network(env);
        // Nothing reaches the host before every value has passed.
        if (platform::Error err = protocal::CheckRequest(req, net.Cards())) {
          return web::Fail(web::WithParamsInvalidError(err));
        }
        auto service = net.NewService();
        const protocal::UpdateResult result = service->UpdateNetConfig(req);
        // What only the host can tell (two gateways that disagree, a route
        // through a card it lacks): refused whole, nothing changed.
        if (!result.refused.empty()) {
          return web::Fail(web::WithParamsInvalidError(platform::Error(result.refused)));
        }
        if (result.applied) {
          if (auto address = serverAddress(*service, req)) {
            if (platform::Error err = h.UpdateConfigHost(*address)) {
              log::Errorf("Failed to update the host config: {}", err);
            } else if (platform::Error err = h.dao().UpdateLogoHost(*address)) {
              log::Errorf("Failed to update the logo host: {}", err);
            }
          }
        }
        if (result.reboot) {
          net.RebootLater();
          if (result.applied) return std::nullopt;
          return web::Fail(networkError(kPartlyAppliedReboot));
        }
        if (result.applied && result.restarted) return std::nullopt;
        if (result.applied) return web::Fail(networkError(kRestartFailed));
        if (result.restarted) return web::Fail(networkError(kPartlyAppliedReboot));
        return web::Fail(networkError(kPartlyRestartFailed));
      });
}

}  // namespace api::handlers
