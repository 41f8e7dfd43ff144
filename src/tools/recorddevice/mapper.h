// Mapper: the registry of logged-in recorder clients, keyed by the recorder's IP (the same text
// as the client's address), and recorder discovery over an address range.
//
// Keeping one client per recorder spares status polls, batch commands and lookups a login on
// every call. A keep-alive pass checks every entry and drops the recorders that no longer
// answer; a dropped recorder comes back with the next GetDevice that brings an init function.
// The map's own operations (Load, Store, Delete, Range, ...) stay available.
//
// Everything here is safe for concurrent use; a client in the registry may be in use by a web
// request while the keep-alive pass logs it in again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/workerpool/pool.h"
#include "tools/recorddevice/recorddevice.h"
#include "tools/sync/sync_map.h"

namespace tools::recorddevice {

// One recorder found by AutoFind.
struct BasicInfo {
  std::string IP;
  int64_t DeviceID = 0;
  std::string Name;
};

// Builds a client for a recorder that is not registered yet (from its device row).
using InitFunc = std::function<platform::Result<std::shared_ptr<RecordDevice>>()>;

class Mapper : public sync::SyncMap<std::shared_ptr<RecordDevice>> {
 public:
  // Discovery probes and keep-alive checks run on pool; nullptr: a pool of
  // the registry's own, made on first use.
  explicit Mapper(std::shared_ptr<platform::workerpool::Pool> pool = nullptr);
  // Stops the keep-alive task, if one was started.
  ~Mapper();

  // Runs a keep-alive pass every interval, counted from the end of the pass before; the
  // first pass runs one interval after the start.
  void StartKeepAlive(std::chrono::milliseconds interval);

  // One pass over the entries, at most 64 recorders at once (on the discovery pool): a client
  // without a token logs in, one with a token is asked CheckSysAlive; a failure is logged at
  // error level and the entry dropped (unless another client has been stored under the IP
  // meanwhile). Returns once every entry has been checked.
  void keepAlive();

  // Builds a client for ip with the options, logs it in and stores it, replacing any earlier
  // entry. A failed login stores nothing and returns its error. An ip that is no recorder
  // address (ValidAddress) fails with "no recorder address: <ip quoted>", before any call;
  // so does GetDevice.
  platform::Error NewDevice(const std::string& ip, std::initializer_list<Option> options = {});

  // The client for ip, logged in. An unregistered ip is built with init (and stored once its
  // login succeeds), or fails with "device <ip> not found" when init is empty. A registered
  // client without a token logs in; its failure is returned and the entry stays.
  platform::Result<std::shared_ptr<RecordDevice>> GetDevice(const std::string& ip,
                                                            const InitFunc& init = nullptr);

  // Probes every host address of an IPv4 range ("192.168.1.0/24") with the factory login, at
  // most 256 at once, and reports the recorders that answered, in the order their answers came. An
  // address that does not answer, refuses the login or fails the system information call counts as
  // no recorder. A range that cannot be read, is not IPv4 or holds more than 4094 host addresses
  // fails with "get ips error: ..." before any probe.
  platform::Result<std::vector<BasicInfo>> AutoFind(std::string_view cidr);

 private:
  platform::workerpool::Pool& probePool();

  std::jthread keep_alive_;
  std::once_flag pool_once_;
  std::shared_ptr<platform::workerpool::Pool> pool_;
};

// The host addresses of an IPv4 range as dotted texts, without the network address and the
// range's last address (none for a /31 or /32). A range of more than max_hosts host addresses
// fails.
platform::Result<std::vector<std::string>> getIPs(std::string_view cidr, size_t max_hosts = 4094);

// The process-wide registry; the first call creates it and starts its 60 s keep-alive task.
Mapper& GetMapper();

}  // namespace tools::recorddevice
