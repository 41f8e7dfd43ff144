/*
 * Runs a process's registered services. Init sets up the framework parts the settings ask for and
 * a self-pipe that SIGINT, SIGTERM and PostStop write one byte to. Run initialises the services in
 * registration order, takes the pid-file lock, starts each service on a detached thread, opens the
 * profiling listener and the configured servers, and then blocks reading one byte from that pipe.
 * After the read, the caller's stop step runs and shutDown releases the pid lock last. The pid
 * file and the profiler are guarded once per process, and StopWithin runs stop steps in parallel
 * under one deadline.
 */
#include "record/system/app/app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/ranges.h>

#include "platform/pprof/pprof.h"
#include "record/system/middleware/auth/auth.h"
#include "record/system/middleware/db/db.h"
#include "record/system/middleware/mqtt/mqtt.h"
#include "record/system/utils/log/log.h"

namespace record::system::app {

namespace log = utils::log;

namespace {

constexpr std::string_view kTag = "[COMM-APP]";

// Once-guards shared by every runner of the process.
struct AppOnce {
  std::mutex mu;  // guards the two flags
  // Each flag is set before its work is tried, so only the first call in the process makes the
  // attempt; every later call returns true, whatever the first one did.
  bool proc_pid = false;
  bool proc_debug = false;
};
AppOnce& appOnce() {
  // Allocated once and never deleted, so the guards stay valid for every runner until the process
  // ends.
  static auto* once = new AppOnce();
  return *once;
}

// Write end of the current runner's signal pipe, for the signal handler.
std::atomic<int> g_signal_fd{-1};

// Its only work is one write to the pipe. If the pipe is full, the non-blocking write fails and is
// ignored, because a byte already waiting wakes Run just as well. errno is restored because the
// interrupted code may be reading it.
void OnSignal(int) {
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char c = 's';
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

APP::~APP() {
  // Clears the handler's target only while it still points at this runner's pipe, so destroying an
  // older runner does not silence a newer one.
  if (g_signal_fd.load() == signal_pipe_[1]) g_signal_fd.store(-1);
  for (int fd : signal_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

APP& APP::Init(std::string name, std::string version, std::string build, std::string support,
               config::Conf* settings) {
  if (settings == nullptr) log::Fatalf("{} application config is nil", kTag);
  name_ = std::move(name);
  version_ = std::move(version);
  build_ = std::move(build);
  support_ = std::move(support);
  settings_ = settings;

  if (settings->GetAuth()) {
    middleware::auth::Init();
    middleware::auth::SetTokenLen(static_cast<int>(settings->GetAuthTokenLen()));
  }
  if (const auto& db = settings->GetDB()) {
    // Does nothing once the framework has its connection.
    if (platform::Error err = middleware::db::Init(*db)) log::Fatalf("{} {}", kTag, err);
  }
  if (const auto& mqtt = settings->GetMQTT()) {
    // Brokers, account and TLS come from the client defaults or SetOpts.
    middleware::mqtt::NewClient("default", mqtt->Handler, mqtt->SetOpts, mqtt->Will, mqtt->Hello,
                                mqtt->Subs);
  }

  // The signal queue holds one value: a pipe whose reader takes one byte.
  // Writes are non-blocking, so a signal or stop request never waits.
  if (::pipe2(signal_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    log::Fatalf("{} signal channel: {}", kTag, std::strerror(errno));
  }
  // Only the read end goes back to blocking. Run's read then sleeps until a byte arrives, while
  // the handler's writes stay non-blocking.
  int flags = ::fcntl(signal_pipe_[0], F_GETFL);
  ::fcntl(signal_pipe_[0], F_SETFL, flags & ~O_NONBLOCK);
  g_signal_fd.store(signal_pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART restarts most interrupted calls, and Run's read still retries on EINTR for the
  // rest.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  initialised_ = true;
  return *this;
}

void APP::RegSrv(int id, std::shared_ptr<Service> service) {
  // Valid ids run from 0 to 127, so 128 or -1 is fatal. The check runs on the int, before the
  // narrowing to ServiceID.
  if (id < 0 || id >= kMaxServiceID) {
    log::Fatalf("{} register service failed, max service id {}, but now id is {} ", kTag,
                kMaxServiceID, id);
  }
  auto sid = static_cast<ServiceID>(id);
  // order_ keeps registration order, which servicesInit and servicesRun follow. A duplicate id is
  // fatal rather than replacing the first service.
  if (std::find(order_.begin(), order_.end(), sid) != order_.end()) {
    log::Fatalf("{} register service failed, service id {} is exist", kTag, id);
  }
  services_[sid] = std::move(service);
  order_.push_back(sid);
}

std::shared_ptr<Service> APP::GetSrv(ServiceID id) const {
  // Any id from 128 up to 255 yields null. An unregistered id below 128 yields the empty slot's
  // null.
  return id < kMaxServiceID ? services_[id] : nullptr;
}

void APP::PostStop() {
  // Before Init the write end is -1, so this does nothing.
  if (signal_pipe_[1] < 0) return;
  char c = 'p';
  [[maybe_unused]] auto n = ::write(signal_pipe_[1], &c, 1);
}

void APP::Run(std::function<void()> stop_services) {
  if (!initialised_) log::Fatalf("{} application not initialized", kTag);
  // The || short-circuits: a failed service Init skips CreatePid, so no pid file is written.
  // Either failure posts the stop byte, so the read below returns at once and the stop path still
  // runs.
  if (!servicesInit() || !CreatePid()) {
    PostStop();
  } else {
    servicesRun();
    debug();
    // Servers start in settings order. The first one that fails posts a stop, and the ones after
    // it are not started.
    for (const auto& server : settings_->GetServers()) {
      if (auto err = server->Start()) {
        log::Errorf("{} server {} listen({}) start failed, {}", kTag, server->Name(),
                    server->Address(), err);
        PostStop();
        break;
      }
      log::Infof("{} server {} listen({}) is running", kTag, server->Name(), server->Address());
    }
  }
  char c;
  // Takes one byte, which may come from a signal, a PostStop or a start-up failure. A byte written
  // during start-up, for example by SIGTERM inside a service's Init, is already waiting, so the
  // wait ends as soon as start-up is done.
  while (::read(signal_pipe_[0], &c, 1) < 0 && errno == EINTR) {
  }
  if (stop_services) stop_services();
  shutDown();
}

bool APP::servicesInit() {
  for (ServiceID id : order_) {
    auto srv = GetSrv(id);
    // Stops at the first failing service, so services registered after it are never initialised.
    bool ok = srv->Init();
    std::string name = srv->Name();
    if (!ok) {
      log::Errorf("{} model {} - {} init failed", kTag, id, name);
      return false;
    }
    log::Infof("{} model {} - {} init success", kTag, id, name);
  }
  return true;
}

void APP::servicesRun() {
  for (ServiceID id : order_) {
    auto srv = GetSrv(id);
    // Each service runs on its own detached thread, which holds a shared_ptr to it; Run never
    // joins these threads.
    std::thread([srv] { srv->Run(); }).detach();
    log::Infof("{} model {} - {} is running now", kTag, id, srv->Name());
  }
}

bool APP::CreatePid() {
  auto& once = appOnce();
  std::lock_guard lock(once.mu);
  if (once.proc_pid) return true;
  once.proc_pid = true;

  const std::string& path = settings_->GetPidFile();
  if (path.empty()) {
    log::Warnf("{} pid file config value is empty", kTag);
    return true;
  }
  std::string prefix = fmt::format("{} init pid file failed", kTag);
  // The lock stays in pid_lock_ until shutDown. A Lock error, such as another process holding the
  // file, fails start-up before anything is written.
  pid_lock_ = std::make_unique<FileLock>(path);
  if (auto err = pid_lock_->Lock()) {
    log::Errorf("{}, {}", prefix, err);
    return false;
  }
  std::string pid = std::to_string(::getpid());
  // Writes the decimal pid at offset 0; pid 4321 becomes the four bytes 4321. A short write counts
  // as a failure.
  if (::pwrite(pid_lock_->fd(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    log::Errorf("{}, write process number into file failed : {}", prefix, std::strerror(errno));
    return false;
  }
  log::Infof("{} program write pid number ({}) into file ( {} ) success", kTag, pid, path);
  return true;
}

bool APP::debug() {
  auto& once = appOnce();
  std::lock_guard lock(once.mu);
  if (once.proc_debug) return true;
  once.proc_debug = true;

  std::string prefix = fmt::format("{} init pprof failed", kTag);
  // A port of 0 turns the profiler off with only a warning.
  uint32_t port = settings_->GetPort();
  if (port == 0) {
    log::Warnf("{}, pprof debug port is zero", prefix);
    return true;
  }
  std::string address = fmt::format("127.0.0.1:{}", port);
  // The line comes before the bind so that a failed listen always follows it.
  log::Infof("{} program pprof debug listen on {}", kTag, address);
  std::thread([port] {
    platform::Error err = platform::pprof::Serve("127.0.0.1", static_cast<int>(port));
    // If Serve returns at all, for example because the port is taken, the fatal log ends the
    // process.
    log::Fatal{err};
  }).detach();
  return true;
}

void APP::shutDown() {
  // Last, once the services' work has ended. The process ends next and the lock goes with
  // it: nothing to do on a failure.
  if (pid_lock_) (void)pid_lock_->Unlock();
  log::Infof("{} application {} is shutdown", kTag, name_);
}

bool StopWithin(std::chrono::milliseconds bound, std::vector<StopStep> steps) {
  // Shared with the steps' threads, which may outlive the call.
  struct Pending {
    std::mutex mu;  // guards names
    std::condition_variable cv;
    std::vector<std::string> names;
  };
  auto pending = std::make_shared<Pending>();
  // Names are copied here, before the loop below moves each step into its thread.
  for (const auto& step : steps) pending->names.push_back(step.name);
  // The deadline is fixed before any thread starts, so bound covers the whole stop; a 1000 ms
  // bound ends 1000 ms after the call.
  const auto until = std::chrono::steady_clock::now() + bound;
  for (auto& step : steps) {
    std::thread([pending, step = std::move(step)] {
      if (step.run) step.run();
      std::lock_guard lock(pending->mu);
      // Removes one matching name per finished step, so two steps with the same name are each
      // counted once.
      pending->names.erase(std::find(pending->names.begin(), pending->names.end(), step.name));
      pending->cv.notify_all();
    }).detach();
  }
  std::unique_lock lock(pending->mu);
  // The predicate is checked under the lock, so a step that ends just before the wait is not
  // missed. On time-out, the names left are those of the steps still running.
  if (pending->cv.wait_until(lock, until, [&] { return pending->names.empty(); })) return true;
  log::Warnf("{} {} still stopping after {} ms; the process ends without it", kTag,
             fmt::join(pending->names, ", "), bound.count());
  return false;
}

}  // namespace record::system::app
