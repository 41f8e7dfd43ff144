// Device rows, their cached status and batch control of the recorders.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "platform/log/log.h"
#include "platform/text.h"
#include "platform/workerpool/pool.h"
#include "tools/codes/md5.h"
#include "tools/recorddevice/address.h"
#include "tools/recorddevice/mapper.h"
#include "tools/request/request.h"
#include "tools/sync/sync_map.h"

namespace internal::helper {

namespace rd = tools::recorddevice;
using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// The status pass writes statuses in batches of this many.
constexpr size_t kStatusWrites = 100;

// fn(i) for every i below n, on the pool; returns when all have ended.
template <class Fn>
void fanOut(platform::workerpool::Pool& pool, size_t n, Fn&& fn) {
  platform::workerpool::Batch batch(pool);
  for (size_t i = 0; i < n; ++i) batch.Add([&fn, i] { fn(i); });
  batch.Wait();
}

// The statuses of a pass, written as they come in batches of kStatusWrites.
// A failed write does not stop the pass (the next one writes again); the
// pass reports how many were lost.
class StatusWrites {
 public:
  explicit StatusWrites(dao::Dao& dao) : dao_(dao) {}

  void Add(int64_t id, int state) {
    std::vector<std::pair<int64_t, int>> full;
    {
      std::lock_guard lock(mu_);
      pending_.emplace_back(id, state);
      if (pending_.size() < kStatusWrites) return;
      full.swap(pending_);
    }
    write(full);
  }

  // A recorder this process could not ask: its stored status stays.
  void Skip() {
    std::lock_guard lock(mu_);
    ++skipped_;
  }

  // Writes what is left and logs what the pass could not do.
  void Finish() {
    std::vector<std::pair<int64_t, int>> rest;
    {
      std::lock_guard lock(mu_);
      rest.swap(pending_);
    }
    if (!rest.empty()) write(rest);
    std::lock_guard lock(mu_);
    if (skipped_ > 0) {
      platform::log::Warnf(
          "device status: {} recorders not asked for lack of descriptors; their statuses stay",
          skipped_);
    }
    if (lost_ > 0) {
      platform::log::Warnf("device status: {} statuses not written: {}", lost_, last_error_);
    }
  }

 private:
  void write(const std::vector<std::pair<int64_t, int>>& states) {
    if (Error err = dao_.UpdateDeviceStates(states)) {
      std::lock_guard lock(mu_);
      lost_ += states.size();
      last_error_ = std::move(err);
    }
  }

  dao::Dao& dao_;
  std::mutex mu_;  // guards pending_, skipped_, lost_ and last_error_
  std::vector<std::pair<int64_t, int>> pending_;
  size_t skipped_ = 0;
  size_t lost_ = 0;
  Error last_error_;
};

// The probes of one status pass. Recorders that answer or refuse at once
// need few threads, and more would only contend for the processors (every
// probe takes a handful of locks); a silent recorder holds its thread until
// the time-out. So the pass starts a few probers, which take the queued rows
// in turn, and adds one for each prober that has waited on its recorder for
// longer than kSlowProbe, up to its bound. A prober is a job of the pool, not
// a thread of its own.
class StatusProbes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kFirstProbers = 16;
  static constexpr auto kSlowProbe = std::chrono::milliseconds(20);
  // The calling thread probes itself when no prober has started by then
  // (every thread of the pool busy, or the pool closed).
  static constexpr auto kNoThread = std::chrono::milliseconds(200);

  StatusProbes(platform::workerpool::Pool& pool, size_t most,
               std::function<void(const model::Device&)> probe)
      : pool_(pool), state_(std::make_shared<State>()) {
    state_->most = std::max<size_t>(1, most);
    state_->probe = std::move(probe);
    state_->since.assign(state_->most, kIdle);
    state_->taken.assign(state_->most, false);
  }
  ~StatusProbes() { Finish(); }

  void Add(std::vector<model::Device> rows) {
    {
      std::lock_guard lock(state_->mu);
      for (auto& row : rows) state_->rows.push_back(std::move(row));
    }
    state_->cv.notify_all();
    grow();
  }

  // Until every row added has been probed; the calling thread watches the
  // probers meanwhile.
  void Finish() {
    State& s = *state_;
    {
      std::lock_guard lock(s.mu);
      if (s.closed) return;
      s.closed = true;
    }
    s.cv.notify_all();
    Clock::time_point none_started = Clock::now();
    std::unique_lock lock(s.mu);
    while (!s.rows.empty() || s.busy > 0) {
      if (s.started > 0 || s.rows.empty()) {
        none_started = Clock::now();
      } else if (Clock::now() - none_started >= kNoThread) {
        model::Device row = std::move(s.rows.front());
        s.rows.pop_front();
        lock.unlock();
        s.probe(row);
        lock.lock();
        continue;
      }
      s.cv.wait_for(lock, kSlowProbe);
      lock.unlock();
      grow();
      lock.lock();
    }
  }

 private:
  static constexpr Clock::time_point kIdle = Clock::time_point::max();

  // Shared with the probers, as one the pool starts late may outlive the
  // pass (it then finds nothing to do).
  struct State {
    size_t most = 1;
    std::function<void(const model::Device&)> probe;
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    std::deque<model::Device> rows;
    // Per prober slot: whether a prober holds it, and since when its
    // current probe runs (kIdle: none).
    std::vector<bool> taken;
    std::vector<Clock::time_point> since;
    size_t probers = 0;  // posted and not ended
    size_t started = 0;  // of those, running
    size_t busy = 0;     // of those, probing
    bool closed = false;
  };

  // Adds probers: the first few, then one for each that is slow.
  void grow() {
    size_t add = 0;
    {
      State& s = *state_;
      std::lock_guard lock(s.mu);
      const size_t wanted = std::min(s.most, s.rows.size() + s.busy);
      if (wanted <= s.probers) return;
      if (s.probers < kFirstProbers) {
        add = std::min(kFirstProbers, wanted) - s.probers;
      } else if (!s.rows.empty()) {
        const Clock::time_point slow = Clock::now() - kSlowProbe;
        for (const Clock::time_point t : s.since) add += t < slow ? 1 : 0;
        add = std::min(add, wanted - s.probers);
      }
      s.probers += add;
    }
    for (size_t i = 0; i < add; ++i) {
      if (!pool_.Post([st = state_] { prober(*st); })) {
        std::lock_guard lock(state_->mu);
        --state_->probers;
      }
    }
  }

  static void prober(State& s) {
    std::unique_lock lock(s.mu);
    // There are never more probers than slots.
    const size_t slot = std::find(s.taken.begin(), s.taken.end(), false) - s.taken.begin();
    s.taken[slot] = true;
    ++s.started;
    for (;;) {
      s.cv.wait(lock, [&] { return s.closed || !s.rows.empty(); });
      if (s.rows.empty()) break;
      model::Device row = std::move(s.rows.front());
      s.rows.pop_front();
      ++s.busy;
      s.since[slot] = Clock::now();
      lock.unlock();
      s.probe(row);
      lock.lock();
      s.since[slot] = kIdle;
      --s.busy;
      if (s.rows.empty() && s.busy == 0) s.cv.notify_all();
    }
    s.taken[slot] = false;
    --s.started;
    --s.probers;
  }

  platform::workerpool::Pool& pool_;
  std::shared_ptr<State> state_;
};

// A failure of this process (no descriptor for the connection) says
// nothing about the recorder.
bool localFailure(const Error& err) { return err.Is(tools::request::ErrLocalResources()); }

std::string md5OrEmpty(std::string_view text) {
  return text.empty() ? std::string() : tools::codes::Md5(text);
}

std::shared_ptr<rd::RecordDevice> newClient(const model::Device& row) {
  return rd::NewRecordDevice(row.IP,
                             {rd::WithUsername(row.Username), rd::WithPassword(row.Password)});
}

// The rows a recorder can be reached at. Any other (an address stored before addresses were
// checked) is left out, and logged once while its address stays as it is; logged holds those
// logged, by row id, and seen gets their ids.
std::vector<model::Device> reachable(std::vector<model::Device> rows,
                                     tools::sync::SyncMap<std::string>& logged,
                                     std::vector<std::string>& seen) {
  std::erase_if(rows, [&](const model::Device& row) {
    if (rd::ValidAddress(row.IP)) return false;
    const std::string id = std::to_string(row.ID);
    seen.push_back(id);
    if (logged.Swap(id, row.IP) != row.IP) {
      platform::log::Warnf(
          "device {} address {} is no recorder address: left out of the status pass", row.ID,
          platform::Quote(row.IP));
    }
    return true;
  });
  return rows;
}

// The recorders of one batch operation at once, the waiting thread among them.
constexpr size_t kRecordersAtOnce = 8;

}  // namespace

Result<std::shared_ptr<rd::RecordDevice>> Helper::deviceClient(const model::Device& row) {
  auto client = mapper().GetDevice(
      row.IP, [&]() -> Result<std::shared_ptr<rd::RecordDevice>> { return newClient(row); });
  if (!client) return Fail(Error::Wrap("获取设备失败：", client.error()));
  return client;
}

Result<std::shared_ptr<rd::RecordDevice>> Helper::getDevice(const std::string& ip) {
  auto client = mapper().GetDevice(ip, [&]() -> Result<std::shared_ptr<rd::RecordDevice>> {
    auto row = dao_->GetDeviceByIP(ip);
    if (!row) return Fail(row.error());
    return newClient(*row);
  });
  if (!client) return Fail(Error::Wrap("获取设备失败：", client.error()));
  return client;
}

Error Helper::batchError(std::string_view prefix,
                         const tools::sync::SyncMap<std::string>& failures) {
  std::string lines;
  failures.Range([&](const std::string& ip, const std::string& text) {
    lines += fmt::format("{}: {}\n", ip, text);
    return true;
  });
  if (lines.empty()) return {};
  return Error(fmt::format("{}{}", prefix, lines));
}

Error Helper::batchRecorders(const std::vector<model::Device>& rows, std::string_view prefix,
                             const std::function<Error(const model::Device&)>& fn) {
  tools::sync::SyncMap<std::string> failures;  // error text by IP
  {
    platform::workerpool::Batch batch(pool(), kRecordersAtOnce - 1);
    for (const model::Device& row : rows) {
      batch.Add([&] {
        if (Error err = fn(row)) failures.Store(row.IP, err.Message());
      });
    }
  }  // waits for every row
  return batchError(prefix, failures);
}

std::optional<int> Helper::getState(const model::Device& row) {
  auto client = deviceClient(row);
  if (!client) return localFailure(client.error()) ? std::nullopt : std::optional(-1);
  auto status = (*client)->GetRecordStatus(0, "major");
  // A recorder that restarted has forgotten the login: it answers, so it gets a new one and
  // is asked once more, rather than read offline until the keep-alive logs it in.
  if (!status && status.error().Is(rd::ErrTokenUnknown())) {
    auto login = (*client)->Login();
    if (!login) return localFailure(login.error()) ? std::nullopt : std::optional(-1);
    status = (*client)->GetRecordStatus(0, "major");
  }
  if (!status) return localFailure(status.error()) ? std::nullopt : std::optional(-1);
  return static_cast<int>(status->record_status);
}

Error Helper::updateDeviceName(const std::string& ip, const std::string& username,
                               const std::string& password, const std::string& name) {
  // A client of its own: the registry's may still carry the old login.
  auto client = rd::NewRecordDevice(ip, {rd::WithUsername(username), rd::WithPassword(password)});
  if (!client->IsOnline()) return Error("设备不在线或异常");
  if (Error err = client->SetSysHostName(name)) return Error::Wrap("设置设备名称失败：", err);
  return {};
}

Result<DeviceListResult> Helper::DeviceList(const protocol::DeviceListReq& req) {
  auto page = dao_->DeviceList(req.IP, req.Name, req.Page, req.Limit);
  if (!page) return Fail(page.error());
  DeviceListResult out;
  out.Total = page->Total;
  std::vector<int64_t> ids;
  ids.reserve(page->List.size());
  for (const auto& row : page->List) ids.push_back(row.ID);
  const std::vector<int> states = dao_->GetDeviceStates(ids);
  out.List.reserve(page->List.size());
  for (size_t i = 0; i < page->List.size(); ++i) {
    out.List.push_back({std::move(page->List[i]), states[i]});
  }
  return out;
}

Error Helper::CreateDevice(std::string_view device_id, std::string_view ip, std::string_view name,
                           std::string_view position, std::string_view username,
                           std::string_view password) {
  // A lookup that fails counts as no such row: the insert then tells.
  if (auto taken = dao_->ExistDeviceByIP(ip); taken && *taken) return Error("设备已存在");
  if (auto taken = dao_->ExistDeviceByDeviceID(device_id); taken && *taken) {
    return Error("设备 ID 已存在");
  }
  model::Device row{.Name = std::string(name),
                    .IP = std::string(ip),
                    .Position = std::string(position),
                    .DeviceID = std::string(device_id),
                    .Username = md5OrEmpty(username),
                    .Password = md5OrEmpty(password)};
  if (Error err = dao_->CreateDevice(row)) return Error::Wrap("创建设备失败：", err);
  if (Error err = updateDeviceName(row.IP, row.Username, row.Password, row.Name)) {
    platform::log::Errorf("{}", err);
  }
  return {};
}

Error Helper::UpdateDevice(int64_t id, const protocol::ModifyDeviceReq& req) {
  auto stored = dao_->GetDeviceByID(id);
  if (!stored) return Error::Wrap("获取设备失败：", stored.error());
  model::Device row{
      .Name = req.Name,
      .IP = req.IP,
      .Position = req.Position,
      .DeviceID = req.DevID,
      .Username = req.Username.empty() ? stored->Username : tools::codes::Md5(req.Username),
      .Password = req.Password.empty() ? stored->Password : tools::codes::Md5(req.Password)};
  if (Error err = dao_->UpdateDevice(id, row)) return Error::Wrap("更新设备失败：", err);
  // The registry's client under the old IP would keep the old address or login.
  if (row.IP != stored->IP || row.Username != stored->Username ||
      row.Password != stored->Password) {
    mapper().Delete(stored->IP);
  }
  if (Error err = updateDeviceName(row.IP, row.Username, row.Password, row.Name)) {
    platform::log::Errorf("{}", err);
  }
  return {};
}

Result<std::string> Helper::DeleteDevice(int64_t id) {
  auto stored = dao_->GetDeviceByID(id);
  if (!stored) return Fail(Error::Wrap("获取设备失败：", stored.error()));
  if (Error err = dao_->DeleteDevice(id)) return Fail(Error::Wrap("删除设备失败：", err));
  mapper().Delete(stored->IP);
  return std::move(stored->Name);
}

Error Helper::BatchControl(const std::vector<int64_t>& ids, bool all, std::string_view action) {
  auto rows = dao_->CurrentDeviceList(ids, all);
  if (!rows) return Error::Wrap("获取设备失败：", rows.error());

  tools::sync::SyncMap<std::string> failures;  // error text by IP
  fanOut(*pool_, rows->size(), [&](size_t i) {
    const model::Device& row = (*rows)[i];
    auto client = deviceClient(row);
    if (!client) {
      failures.Store(row.IP, client.error().Message());
      return;
    }
    if (Error err = (*client)->Control(action)) failures.Store(row.IP, err.Message());
  });

  // The selected rows, whatever they answered; every device for "all".
  if (!rows->empty()) {
    std::vector<int64_t> selected;
    if (!all) {
      for (const auto& row : *rows) selected.push_back(row.ID);
    }
    detach([this, selected = std::move(selected)] {
      if (Error err = RefreshDeviceStatus(selected)) {
        platform::log::Errorf("refresh device status error: {}", err);
      }
    });
  }

  return batchError("批量操作失败：", failures);
}

Error Helper::RefreshDeviceStatus(const std::vector<int64_t>& ids) {
  StatusWrites writes(*dao_);
  Error failed;
  std::vector<std::string> misaddressed;  // ids of the rows left out
  {
    // Rows are read ahead of the probes: a slow recorder holds up only its
    // own probe, never the next rows.
    StatusProbes probes(*pool_, status_probes_, [this, &writes](const model::Device& row) {
      if (std::optional<int> state = getState(row)) {
        writes.Add(row.ID, *state);
      } else {
        writes.Skip();
      }
    });
    for (int64_t after = 0;;) {
      auto rows = dao_->DevicesAfter(after, status_rows_, ids);
      if (!rows) {
        failed = rows.error();
        break;
      }
      const bool last = static_cast<int64_t>(rows->size()) < status_rows_;
      if (!rows->empty()) after = rows->back().ID;
      probes.Add(reachable(*std::move(rows), *misaddressed_, misaddressed));
      if (last) break;
    }
    probes.Finish();
  }
  writes.Finish();
  // After a pass over every row, a row mended or gone is forgotten.
  if (ids.empty() && !failed) {
    std::sort(misaddressed.begin(), misaddressed.end());
    for (const std::string& id : misaddressed_->Keys()) {
      if (!std::binary_search(misaddressed.begin(), misaddressed.end(), id)) {
        misaddressed_->Delete(id);
      }
    }
  }
  return failed;
}

Result<std::string> Helper::GetSpaceByDeviceID(std::string_view device_id) {
  if (device_id.empty()) return Fail("设备 ID 不能为空");
  int64_t number = 0;
  auto [end, ec] = std::from_chars(device_id.data(), device_id.data() + device_id.size(), number);
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("设备 ID 格式错误：parsing \"{}\": value out of range", device_id));
  }
  if (ec != std::errc() || end != device_id.data() + device_id.size()) {
    return Fail(fmt::format("设备 ID 格式错误：parsing \"{}\": invalid syntax", device_id));
  }
  auto row = dao_->GetDeviceByDeviceID(number);
  if (!row) return Fail(Error::Wrap("获取设备失败：", row.error()));
  auto client = deviceClient(*row);
  if (!client) return Fail(client.error());
  auto course = (*client)->GetCourse();
  if (!course) return Fail(Error::Wrap("获取设备空间失败：", course.error()));
  return course->class_room.empty() ? row->Position : course->class_room;
}

}  // namespace internal::helper
