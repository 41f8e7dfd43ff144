// APP: the service runner. The entry initialises it with the settings,
// registers services by id and calls Run, which prepares and starts them,
// writes and locks the pid file, opens the loopback profiling listener and
// then waits for SIGINT or SIGTERM. After the wait the entry's stop step
// ends the services' work while the pid file is still locked; the lock is
// released last, so a second instance cannot start beside work still ending.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "record/system/app/file_lock.h"
#include "record/system/app/service.h"
#include "record/system/config/config.h"

namespace record::system::app {

using ServiceID = uint8_t;
inline constexpr int kMaxServiceID = 128;

class APP {
 public:
  APP() = default;
  APP(const APP&) = delete;
  APP& operator=(const APP&) = delete;
  ~APP();

  APP& Init(std::string name, std::string version, std::string build, std::string support,
            config::Conf* settings);
  // The id is taken as a whole number so that ids past 255 are refused too.
  void RegSrv(int id, std::shared_ptr<Service> service);
  // Returns only at shutdown. stop_services, when set, runs after the wait
  // (also after a failed start) with the pid file still locked.
  void Run(std::function<void()> stop_services = nullptr);

  std::shared_ptr<Service> GetSrv(ServiceID id) const;
  // Ends the wait of Run; never blocks.
  void PostStop();

 private:
  bool servicesInit();
  void servicesRun();
  bool CreatePid();
  bool debug();
  void shutDown();

  std::string name_, version_, build_, support_;
  config::Conf* settings_ = nullptr;
  std::unique_ptr<FileLock> pid_lock_;
  int signal_pipe_[2] = {-1, -1};
  bool initialised_ = false;
  std::array<std::shared_ptr<Service>, kMaxServiceID> services_;
  std::vector<ServiceID> order_;
};

// One step of the entry's stop: a name for the log and its work.
struct StopStep {
  std::string name;
  std::function<void()> run;
};

// Runs the steps at once, each on a thread of its own, and waits for them up
// to bound; a step still running then (held up by a server that does not
// answer) is logged and left to the end of the process, which must follow.
// True when every step ended in time.
bool StopWithin(std::chrono::milliseconds bound, std::vector<StopStep> steps);

}  // namespace record::system::app
