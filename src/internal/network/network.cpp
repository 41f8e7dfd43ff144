/*
 * Gives the web API its network back end, the host's card list and a delayed reboot, all reached
 * through the stored Host so a test can point them at a fake root, runner, lock and clock.
 * NewService calls the factory, which by default is SelectService. SelectService reads the OS
 * release under the host's root, lets Select pick a back end and builds it. RebootLater's detached
 * thread captures its own copy of the host.
 */
#include "internal/network/network.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "internal/network/common/common.h"
#include "internal/network/netplan/netplan.h"
#include "internal/network/networking/networking.h"
#include "internal/network/nm/nm.h"
#include "internal/network/select.h"
#include "platform/log/log.h"
#include "tools/host/os_release.h"

namespace internal::network {

namespace log = platform::log;

Network::Network(common::Host host, Factory factory)
    : host_(std::move(host)), factory_(factory ? std::move(factory) : Factory(SelectService)) {}

platform::Result<std::shared_ptr<protocal::IService>> SelectService(const common::Host& host) {
  const tools::host::OSReleaseInfo release =
      tools::host::GetOSReleaseInfo(host.Path("/etc/os-release"));
  auto chosen = Select(release);
  // An unsupported system becomes a panic-level log entry, not an error result.
  if (!chosen) log::Panicf("{}", chosen.error());
  log::Debugf("system name {}, system version: {}, use {}", chosen->system, release.version_id,
              chosen->name);
  switch (chosen->backend) {
    case Backend::kNetplan:
      return netplan::NewService(host);
    case Backend::kNetworking:
      return networking::NewService(host);
    case Backend::kNM:
      return nm::NewService(host);
  }
  log::Panicf("{} no back end for {}", common::kTag, chosen->name);
}

std::shared_ptr<protocal::IService> Network::NewService() const {
  auto service = factory_(host_);
  // A factory error is rethrown as PanicError with the error's message.
  if (!service) throw log::PanicError(service.error().Message());
  return std::move(*service);
}

std::set<std::string> Network::Cards() const {
  std::set<std::string> cards;
  std::error_code ec;
  // Errors end the loop instead of throwing, so a missing /sys/class/net gives an empty set.
  for (std::filesystem::directory_iterator it(host_.Path("/sys/class/net"), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != "lo") cards.insert(name);
  }
  return cards;
}

void Network::RebootLater(std::chrono::milliseconds delay) const {
  // A thread of its own: on the pool it would wait behind rescans that wait
  // many seconds for DHCP addresses.
  std::thread([host = host_, delay] {
    host.Sleep(delay);
    // The lock is taken only after the sleep, so a change already holding it finishes before
    // "reboot now" runs.
    auto lock = host.Lock().Hold();
    auto exit = host.Runner().Run(platform::process::Command{.argv = {"reboot", "now"}});
    // A command that could not start gives its start error; one that ran gives its exit status,
    // which is empty on success.
    platform::Error err = exit ? exit->Status() : exit.error();
    if (err) log::Errorf("Failed to restart the server: {}", err);
  }).detach();
}

}  // namespace internal::network
