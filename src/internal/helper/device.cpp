// Device rows, their cached status and batch control of the recorders.
#include <algorithm>
#include <charconv>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "platform/log/log.h"
#include "platform/workerpool/pool.h"
#include "tools/codes/md5.h"
#include "tools/recorddevice/mapper.h"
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

// The statuses of a pass, written as they come in batches of kStatusWrites;
// write errors are ignored, as the next pass writes again.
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
    (void)dao_.UpdateDeviceStates(full);
  }

  void Flush() {
    std::vector<std::pair<int64_t, int>> rest;
    {
      std::lock_guard lock(mu_);
      rest.swap(pending_);
    }
    if (!rest.empty()) (void)dao_.UpdateDeviceStates(rest);
  }

 private:
  dao::Dao& dao_;
  std::mutex mu_;  // guards pending_
  std::vector<std::pair<int64_t, int>> pending_;
};

std::string md5OrEmpty(std::string_view text) {
  return text.empty() ? std::string() : tools::codes::Md5(text);
}

std::shared_ptr<rd::RecordDevice> newClient(const model::Device& row) {
  return rd::NewRecordDevice(row.IP,
                             {rd::WithUsername(row.Username), rd::WithPassword(row.Password)});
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

int Helper::getState(const model::Device& row) {
  auto client = deviceClient(row);
  if (!client) return -1;
  auto status = (*client)->GetRecordStatus(0, "major");
  if (!status) return -1;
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
  {
    // Rows are read ahead of the probes: a slow recorder holds up only its
    // own probe, never the next rows.
    // The thread that waits runs probes too: one fewer on the pool keeps
    // the bound.
    platform::workerpool::Batch probes(*pool_, std::max<size_t>(1, status_probes_ - 1));
    for (int64_t after = 0;;) {
      auto rows = dao_->DevicesAfter(after, status_rows_, ids);
      if (!rows) {
        failed = rows.error();
        break;
      }
      const bool last = static_cast<int64_t>(rows->size()) < status_rows_;
      if (!rows->empty()) after = rows->back().ID;
      for (auto& row : *rows) {
        probes.Add([this, &writes, row = std::move(row)] { writes.Add(row.ID, getState(row)); });
      }
      if (last) break;
    }
    probes.Wait();
  }
  writes.Flush();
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
