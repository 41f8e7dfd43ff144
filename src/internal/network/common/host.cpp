/*
 * Supplies the real defaults behind each hook a Host can inject: a process-wide runner, worker
 * pool and lock, real sleep and clock, and the kernel's interface list read through getifaddrs.
 * Each accessor returns the injected member when it is set and the shared default otherwise, so
 * the server and the tests make the same calls. The four command helpers all pass through the
 * private run(). It applies the host's timeout, discards the streams the caller does not want, and
 * turns a failed start or a non-zero exit into an error.
 */
#include "internal/network/common/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "platform/text.h"
#include "platform/workerpool/pool.h"

namespace internal::network::common {

namespace process = platform::process;

process::Runner& Host::Runner() const { return runner != nullptr ? *runner : process::System(); }

platform::workerpool::Pool& Host::Pool() const {
  // A few threads: the tasks of one construction meet at the network lock anyway.
  static auto* shared = new platform::workerpool::Pool(4, "network");
  // The shared pool is built only the first time a Host without a pool of its own asks for one.
  // Function-local static initialisation makes that creation happen once, even when threads race.
  return pool != nullptr ? *pool : *shared;
}

NetworkLock& Host::Lock() const {
  // Every Host without its own lock shares this one, so separate Host values in one process still
  // serialise against each other.
  static auto* shared = new NetworkLock;
  return lock != nullptr ? *lock : *shared;
}

void Host::Sleep(std::chrono::milliseconds d) const {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

std::chrono::system_clock::time_point Host::Now() const {
  return now ? now() : std::chrono::system_clock::now();
}

namespace {

int prefixOf(const uint8_t* mask, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(mask[i]);
  return bits;
}

// The interfaces in index order, each with its flags, hardware address and
// addresses.
platform::Result<std::vector<Interface>> systemInterfaces() {
  ifaddrs* all = nullptr;
  // getifaddrs supplies the flags and addresses, and if_nameindex below supplies the order in
  // which cards are listed.
  if (::getifaddrs(&all) != 0) {
    return platform::Fail("route ip+net: " + platform::ErrnoText(errno));
  }
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) {
    // errno is saved before freeifaddrs, which could overwrite it before the message is built.
    const int err = errno;
    ::freeifaddrs(all);
    return platform::Fail("route ip+net: " + platform::ErrnoText(err));
  }
  std::vector<Interface> out;
  // The name-index array ends at an entry whose index is 0. Each card collects every getifaddrs
  // entry that carries its name.
  for (struct if_nameindex* n = names; n->if_index != 0; ++n) {
    Interface card{.name = n->if_name};
    for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr || card.name != a->ifa_name) continue;
      // A card appears once per address or family. The flags are ORed, so any one entry with
      // IFF_UP marks the whole card up.
      card.up = card.up || (a->ifa_flags & IFF_UP) != 0;
      card.loopback = card.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
      // Entries without an address still contribute their flags above.
      if (a->ifa_addr == nullptr) continue;
      const int family = a->ifa_addr->sa_family;
      if (family == AF_PACKET) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        card.mac.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
        // An all-zero hardware address counts as none, which keeps mac empty, as Interface
        // documents.
        if (std::ranges::all_of(card.mac, [](uint8_t b) { return b == 0; })) card.mac.clear();
      } else if (family == AF_INET || family == AF_INET6) {
        char text[INET6_ADDRSTRLEN] = {};
        int prefix = 0;
        if (family == AF_INET) {
          const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
          ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
          if (a->ifa_netmask != nullptr) {
            const auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
            prefix = prefixOf(reinterpret_cast<const uint8_t*>(&m->sin_addr), 4);
          }
        } else {
          const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
          ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
          if (a->ifa_netmask != nullptr) {
            const auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
            prefix = prefixOf(reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16);
          }
        }
        card.addresses.push_back(fmt::format("{}/{}", text, prefix));
      }
    }
    out.push_back(std::move(card));
  }
  ::if_freenameindex(names);
  ::freeifaddrs(all);
  return out;
}

platform::Result<std::string> run(const Host& host, process::Command command, bool combined) {
  // The host's timeout replaces whatever timeout the command carried.
  command.timeout = host.command_timeout;
  // Only CombinedOutput keeps standard error; every other caller discards it.
  if (!combined) command.err = process::Sink::Discard();
  auto exit = host.Runner().Run(command);
  if (!exit) return platform::Fail(exit.error());
  // A process that started but exited non-zero becomes an error here, so callers never see its
  // output.
  if (platform::Error status = exit->Status()) return platform::Fail(status);
  // Standard error is appended after standard output, not interleaved with it.
  return combined ? exit->out + exit->err : std::move(exit->out);
}

}  // namespace

platform::Result<std::string> Host::Output(std::string line) const {
  return run(*this, process::Shell(std::move(line)), false);
}

platform::Result<std::string> Host::CombinedOutput(std::string line) const {
  return run(*this, process::Shell(std::move(line)), true);
}

platform::Result<std::vector<Interface>> Host::Interfaces() const {
  return interfaces ? interfaces() : systemInterfaces();
}

platform::Error Host::Exec(std::vector<std::string> argv) const {
  process::Command command{.argv = std::move(argv)};
  // Exec and Run want only the exit status, so standard output is discarded too.
  command.out = process::Sink::Discard();
  auto done = run(*this, std::move(command), false);
  return done ? platform::Error() : done.error();
}

platform::Error Host::Run(std::string line) const {
  process::Command command = process::Shell(std::move(line));
  command.out = process::Sink::Discard();
  auto done = run(*this, std::move(command), false);
  return done ? platform::Error() : done.error();
}

}  // namespace internal::network::common
