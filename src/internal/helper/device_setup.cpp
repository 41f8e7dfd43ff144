// Preparing a recorder for use: its upload target, the initialisation sequence and the read-back
// of its settings.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "internal/model/ftp_config.h"
#include "platform/log/log.h"
#include "tools/recorddevice/address.h"
#include "tools/recorddevice/mapper.h"

namespace internal::helper {

namespace rd = tools::recorddevice;
using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// Values are kept as parsed, with no clock range check: "99:99" gives 99 and 99.
struct TimeOfDay {
  int64_t hours = 0;
  int64_t minutes = 0;
};

// A whole number that fits an int; anything else counts as 0.
int64_t timePart(std::string_view text) {
  // from_chars rejects a leading '+', so it is dropped first: "+7" gives 7. A minus sign is still
  // accepted, so "-3" gives -3. A value beyond int32, such as "99999999999", gives 0.
  if (text.starts_with('+')) text.remove_prefix(1);
  int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// "hh:mm": fewer than two parts give 0:00, parts after the second are ignored.
TimeOfDay parseTime(std::string_view text) {
  // Only text before the first colon and between the first and second colons is used. "7:05:59"
  // gives 7:05, "7" gives 0:00, and "x:30" gives 0:30.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view rest = text.substr(colon + 1);
  return {timePart(text.substr(0, colon)), timePart(rest.substr(0, rest.find(':')))};
}

int64_t flag(bool on) { return on ? 1 : 0; }

// The settings as "%+v" shows them, without the password.
std::string describe(const model::FTPConfig& c) {
  // Doubled braces print literal braces. The password is left out so it never reaches the log, and
  // bools print as true or false.
  return fmt::format(
      "{{Host:{} Port:{} Username:{} ResourceUpload:{} AutoUpload:{} LoadHistory:{} "
      "DeleteAfterUpload:{} TimeUpload:{} TimeStart:{} TimeEnd:{}}}",
      c.Host, c.Port, c.Username, c.ResourceUpload, c.AutoUpload, c.LoadHistory,
      c.DeleteAfterUpload, c.TimeUpload, c.TimeStart, c.TimeEnd);
}

}  // namespace

Error Helper::SetFTP(const std::string& ip) {
  // The registry's client is used, and it is built from the database row for this IP if the
  // registry has none.
  auto client = getDevice(ip);
  if (!client) return client.error();
  // The configuration is read again on every call, so a changed file takes effect on the next
  // push.
  auto ftp = model::GetFTPConfig(config());
  if (!ftp) return Error::Wrap("获取 FTP 配置失败：", ftp.error());
  // Checking the level first avoids building the description when debug logging is off.
  if (platform::log::Enabled(platform::log::Level::kDebug)) {
    platform::log::Debugf("FTP 配置：{}", describe(*ftp));
  }
  TimeOfDay start = parseTime(ftp->TimeStart);
  TimeOfDay end = parseTime(ftp->TimeEnd);
  // The directory and task counts are always sent empty or 0. AutoUpload maps to
  // record_stop_upload.
  rd::UploadConfig upload{.server_ip = ftp->Host,
                          .server_port = ftp->Port,
                          .server_name = ftp->Username,
                          .server_passwd = ftp->Password,
                          .server_dir = "",
                          .max_task_cnt = 0,
                          .cur_taskcnt = 0,
                          .enable_res_upload = flag(ftp->ResourceUpload),
                          .record_stop_upload = flag(ftp->AutoUpload),
                          .enable_upload_del = flag(ftp->DeleteAfterUpload),
                          .history_task = flag(ftp->LoadHistory),
                          .enable_time_upload = flag(ftp->TimeUpload),
                          .upload_start_time_hh = start.hours,
                          .upload_start_time_mm = start.minutes,
                          .upload_end_time_hh = end.hours,
                          .upload_end_time_mm = end.minutes};
  if (Error err = (*client)->SetUploadConfig(upload)) return Error::Wrap("设置 FTP 失败：", err);
  return {};
}

Error Helper::BatchSetFTP(const std::vector<int64_t>& ids, bool all) {
  auto rows = dao_->CurrentDeviceList(ids, all);
  if (!rows) return Error::Wrap("获取设备失败：", rows.error());
  // SetFTP runs for each row through batchRecorders; the returned error lists each failed IP with
  // its message.
  return batchRecorders(*rows, "批量设置 FTP 失败：",
                        [this](const model::Device& row) { return SetFTP(row.IP); });
}

// Order: read the row, refuse a taken new address, check the stored address, check that the
// recorder is online, push the upload target, run the sequence, store the IP, fill the audit, then
// register the address.
Error Helper::InitDevice(const protocol::InitDeviceReq& req, std::vector<std::string>* audit) {
  auto row = dao_->GetDeviceByID(req.ID);
  if (!row) return Error::Wrap("获取设备失败：", row.error());
  const std::string& moved_to = req.Network.IP;
  // Two rows on one address would drive one recorder; refused before anything is sent.
  if (!moved_to.empty() && moved_to != row->IP) {
    // A failed lookup also refuses the move, carrying the lookup error instead of "already
    // exists".
    if (auto taken = dao_->ExistDeviceByIP(moved_to); !taken || *taken) {
      return taken ? Error("设备已存在") : Error::Wrap("获取设备失败：", taken.error());
    }
  }

  // A stored value that is not a recorder address is refused here, before any request is sent.
  if (Error err = rd::CheckAddress(row->IP)) return Error::Wrap("获取设备失败：", err);
  // A client of its own: the sequence moves it to the new address.
  auto client = rd::NewRecordDevice(
      row->IP, {rd::WithUsername(row->Username), rd::WithPassword(row->Password)});
  if (!client->IsOnline()) return Error("设备不在线或异常");
  // This goes through the registry's client, so it logs in separately from the client above.
  if (Error err = SetFTP(row->IP)) return Error::Wrap("设置 FTP 失败：", err);
  if (Error err = client->Init(row->IP, row->Name, req.Network, req.TeacherIP, req.StudentIP)) {
    return Error::Wrap("初始化设备失败：", err);
  }

  // An empty Network.IP keeps the stored address.
  const std::string ip = moved_to.empty() ? row->IP : moved_to;
  if (Error err = dao_->UpdateDeviceIP(row->ID, ip)) return Error::Wrap("更新设备 IP 失败：", err);
  // The audit is optional; nullptr skips it.
  if (audit != nullptr) {
    audit->push_back(fmt::format("设备名称：{}", row->Name));
    audit->push_back(fmt::format("设备 ID：{}", row->DeviceID));
  }
  // The entry under the old address is left to the keep-alive.
  return mapper().NewDevice(ip, {rd::WithUsername(row->Username), rd::WithPassword(row->Password)});
}

Result<protocol::InitDeviceReq> Helper::DeviceConfig(int64_t id) {
  auto row = dao_->GetDeviceByID(id);
  if (!row) return Fail(Error::Wrap("获取设备失败：", row.error()));
  // Starts from the row's IP, which stays if the recorder reports neither an ipv4 nor an ipv6
  // block.
  protocol::InitDeviceReq out{.Network = {.IP = row->IP}, .ID = row->ID};
  auto client = deviceClient(*row);
  if (!client) return Fail(client.error());

  auto channels = (*client)->GetChannelStatus();
  if (!channels) return Fail(Error::Wrap("获取通道状态失败：", channels.error()));
  // Channels are matched by exact name, and a later channel with the same name overwrites an
  // earlier one.
  for (const rd::ChannelStatus& channel : *channels) {
    if (channel.name == "老师全景") out.TeacherIP = channel.ip;
    if (channel.name == "学生全景") out.StudentIP = channel.ip;
  }

  auto network = (*client)->GetNetworkConfig();
  if (!network) return Fail(Error::Wrap("获取网络配置失败：", network.error()));
  // The ipv4 block wins when both are present.
  if (network->ipv4) {
    out.Network = *network->ipv4;
  } else if (network->ipv6) {
    out.Network = *network->ipv6;
  }
  return out;
}

}  // namespace internal::helper
