// What the web API uses of the host's network: a back end for one request,
// the host's cards for the checks of a change, and the reboot.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "internal/network/common/host.h"
#include "internal/network/protocal/protocal.h"
#include "platform/error.h"

namespace internal::network {

class Network {
 public:
  // Builds the back end for the host; the default one chooses by the
  // host's OS release (select.h). Tests give their own.
  using Factory =
      std::function<platform::Result<std::shared_ptr<protocal::IService>>(const common::Host&)>;

  explicit Network(common::Host host = {}, Factory factory = nullptr);

  // A new back end. An unsupported system is a panic-level entry and a back
  // end that cannot start throws too: either way the request answers HTTP
  // 500 and the server goes on.
  std::shared_ptr<protocal::IService> NewService() const;
  // The host's cards: the entries of /sys/class/net but "lo".
  std::set<std::string> Cards() const;
  // Runs "reboot now" on a thread of its own once delay has passed (the
  // host's sleep), inside the network lock, so no change is cut off halfway.
  void RebootLater(std::chrono::milliseconds delay = std::chrono::seconds(1)) const;

  const common::Host& host() const { return host_; }

 private:
  common::Host host_;
  Factory factory_;
};

// The factory that chooses by the OS release file under the host's root.
platform::Result<std::shared_ptr<protocal::IService>> SelectService(const common::Host& host);

}  // namespace internal::network
