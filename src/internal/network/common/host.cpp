#include "internal/network/common/host.h"

#include <thread>

#include "platform/workerpool/pool.h"

namespace internal::network::common {

namespace process = platform::process;

process::Runner& Host::Runner() const { return runner != nullptr ? *runner : process::System(); }

platform::workerpool::Pool& Host::Pool() const {
  // A few threads: the tasks of one construction meet at the network lock anyway.
  static auto* shared = new platform::workerpool::Pool(4, "network");
  return pool != nullptr ? *pool : *shared;
}

NetworkLock& Host::Lock() const {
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

platform::Result<std::string> run(const Host& host, process::Command command, bool combined) {
  command.timeout = kCommandTimeout;
  if (!combined) command.err = process::Sink::Discard();
  auto exit = host.Runner().Run(command);
  if (!exit) return platform::Fail(exit.error());
  if (platform::Error status = exit->Status()) return platform::Fail(status);
  return combined ? exit->out + exit->err : std::move(exit->out);
}

}  // namespace

platform::Result<std::string> Host::Output(std::string line) const {
  return run(*this, process::Shell(std::move(line)), false);
}

platform::Result<std::string> Host::CombinedOutput(std::string line) const {
  return run(*this, process::Shell(std::move(line)), true);
}

platform::Error Host::Run(std::string line) const {
  process::Command command = process::Shell(std::move(line));
  command.out = process::Sink::Discard();
  auto done = run(*this, std::move(command), false);
  return done ? platform::Error() : done.error();
}

}  // namespace internal::network::common
