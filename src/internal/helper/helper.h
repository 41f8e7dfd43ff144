// Helper: the one business-operations object. Built once by the entry from
// the Dao and shared by every service (web routes, file ingest, tasks).
//
// It holds no lock over the shared clients it was given; every operation is
// safe for concurrent use. Recorder clients come from the registry
// (tools::recorddevice::GetMapper() unless one is given), so concurrent
// operations on one recorder share one logged-in client. Every fan-out runs
// on one worker pool, handed in by the entry. The only thing it tracks is
// the status refreshes that batch controls leave running: they outlive the
// request, and the destructor waits for them.
//
// Errors are the store's or the recorders', wrapped where an operation says
// so; nothing is retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/model.h"
#include "internal/protocol/course.h"
#include "internal/protocol/device.h"
#include "internal/protocol/login.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/record.h"
#include "internal/protocol/share.h"
#include "internal/util/ftp_path.h"
#include "platform/error.h"
#include "platform/workerpool/pool.h"
#include "tools/system/system.h"

namespace adapter::lib::mqtt {
class Bus;
}
namespace adapter::lib::protocol {
struct LoginDataResp;
}
namespace record::system::middleware::verify_code {
class Service;
struct Captcha;
}  // namespace record::system::middleware::verify_code
namespace internal::dao {
class Dao;
}
namespace platform::config {
class Loader;
}
namespace platform::process {
class Runner;
}
namespace tools::sync {
template <class T>
class SyncMap;
}
namespace tools::api {
struct FormFile;
}  // namespace tools::api
namespace tools::recorddevice {
class Mapper;
class RecordDevice;
}  // namespace tools::recorddevice

namespace internal::helper {

// One row of the device list: the device and its cached record status (-1:
// unknown or unreachable).
struct DeviceRow {
  model::Device Device{};
  int Status = -1;
};

struct DeviceListResult {
  std::vector<DeviceRow> List{};
  int64_t Total = 0;
};

struct LogListResult {
  std::vector<model::AuditLog> List{};
  int64_t Total = 0;
};

// A media file ready to send: the name the client sees and the file on disk.
struct MediaDownload {
  std::string Name{};
  std::string Path{};
};

// What the upload job of a share knows of its run.
struct ShareRun {
  // When the queue gives up on the run.
  std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max();
  // True once the queue has given up on the run (its time limit, a shutdown); null: never.
  std::function<bool()> cancelled = nullptr;
  // The job's last attempt: the queue tries it no more after a failure.
  bool last = false;
};

// Files of one share uploaded at once.
inline constexpr size_t kParallelUploads = 3;
// How long the job of a share may take for bytes to send: 30 min, plus a minute per 50 MiB.
std::chrono::milliseconds ShareJobTimeout(uint64_t bytes);
// Where a file of the upload tree goes in the netdisk: "/录播管理平台/<its folder's
// name>/<its name>"; a path of fewer than two elements straight into "/录播管理平台".
std::string NetdiskPath(std::string_view local_path);

// The threads of a Helper's own pool: room for a status pass's probes and,
// beside them, the batch operations of the web.
inline constexpr size_t kFanOutThreads = 512;

struct HelperOptions {
  // The pool every fan-out runs on (batch operations, the status pass,
  // background refreshes); nullptr: one of the Helper's own, of
  // kFanOutThreads.
  std::shared_ptr<platform::workerpool::Pool> pool = nullptr;
  // The status pass: most recorders probed at once, and device rows read per
  // step.
  size_t status_probes = 256;
  int64_t status_rows = 1000;
  // The recorder registry; nullptr is the process-wide one.
  tools::recorddevice::Mapper* mapper = nullptr;
  // The upload tree's roots; unset, FtpPathParser()'s.
  std::optional<util::FTPPath> ftp = std::nullopt;
  // The bus of the sign-on calls; nullptr is the process's.
  adapter::lib::mqtt::Bus* bus = nullptr;
  // The captcha service; nullptr is the process-wide one.
  std::shared_ptr<record::system::middleware::verify_code::Service> captcha = nullptr;
  // The configuration read at each use ("ftp_server", "project.uploadPath",
  // "project.backend", "app.version") and rewritten by UpdateConfigHost;
  // nullptr is the process's.
  const platform::config::Loader* config = nullptr;
  // The clock of the watermark and of the upload folders; unset, the system's.
  std::function<std::chrono::system_clock::time_point()> now = nullptr;
  // Runs timedatectl and df for the system information; nullptr:
  // platform::process::System().
  platform::process::Runner* runner = nullptr;
  // The netdisk's client; nullptr: the binding and sharing operations fail.
  std::shared_ptr<tools::netdisk::NetdiskClient> netdisk = nullptr;
  // How often a running share job checks that it may go on, and renews its lease and its
  // record (every 10 ticks); the lease it holds on its share.
  std::chrono::milliseconds share_tick = std::chrono::seconds(1);
  std::chrono::milliseconds share_lease = std::chrono::seconds(60);
};

// Logo files: an image a browser shows, at most this big, since /upload is
// served without login on the API's own origin.
inline constexpr uint64_t kMaxLogoBytes = 5u << 20;
// The name a logo is stored under: the last path element of the name sent,
// a raster image (.png, .jpg, .jpeg, .gif, .bmp, .webp, .ico, any case) of
// at most kMaxLogoBytes. Anything else fails with the reason.
platform::Result<std::string> LogoFileName(std::string_view sent_name, uint64_t size);

class Helper {
 public:
  explicit Helper(std::shared_ptr<dao::Dao> dao, HelperOptions options = {});
  // Waits for the refreshes still running.
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The data-access object, for the operations offered as they are.
  dao::Dao& dao() const { return *dao_; }
  // The registry given, else the process-wide one (started on this first use).
  tools::recorddevice::Mapper& mapper() const;
  const util::FTPPath& ftp() const { return ftp_; }
  platform::workerpool::Pool& pool() const { return *pool_; }
  // The configuration given, else the process-wide one.
  const platform::config::Loader& config() const;

  // ---- Devices

  // One page of devices, each with its cached status.
  platform::Result<DeviceListResult> DeviceList(const protocol::DeviceListReq& req);
  // "设备已存在" when the IP is taken, "设备 ID 已存在" when the device id is.
  // Credentials are stored as MD5 hex (empty stays empty). The recorder then
  // takes the name; a failure there is only logged.
  platform::Error CreateDevice(std::string_view device_id, std::string_view ip,
                               std::string_view name, std::string_view position,
                               std::string_view username, std::string_view password);
  // Empty credentials keep the stored ones. A changed IP or login drops the
  // registry's client for the old IP.
  platform::Error UpdateDevice(int64_t id, const protocol::ModifyDeviceReq& req);
  // Deletes the row and its registry client; returns the device's name,
  // which the handler's audit line ("设备名称：%s") shows.
  platform::Result<std::string> DeleteDevice(int64_t id);
  // Controls the selected recorders in parallel; failures come back together
  // as "批量操作失败：" and one "ip: error\n" line each. Then a refresh of
  // the selected rows in the background.
  platform::Error BatchControl(const std::vector<int64_t>& ids, bool all, std::string_view action);
  // Probes the devices with those row ids (none: every device) and caches
  // each one's record status (-1: unreachable) for an hour. The rows are
  // read in id order, a step at a time, and probed on the pool as they come,
  // at most status_probes at once (fewer while the recorders answer at
  // once); the statuses are written in batches. A recorder this process
  // lacked the descriptors to ask keeps its stored status. A row whose
  // address is no recorder address is left out, logged once.
  platform::Error RefreshDeviceStatus(const std::vector<int64_t>& ids = {});
  // The classroom of the device with that device id (decimal text), as its
  // recorder's course settings name it; the row's position when that is
  // empty.
  platform::Result<std::string> GetSpaceByDeviceID(std::string_view device_id);

  // ---- Recorder set-up, firmware and discovery

  // Prepares the row's recorder: the upload target, the initialisation sequence with the
  // request's network and cameras, then the row and the registry at the new IP (the row's
  // when the request names none). A new IP that another row has: "设备已存在", nothing sent.
  // Appends the audit lines "设备名称：%s" and "设备 ID：%s" to audit once the row is
  // written. The addresses are not checked here (protocol::CheckAddresses is the route's).
  platform::Error InitDevice(const protocol::InitDeviceReq& req,
                             std::vector<std::string>* audit = nullptr);
  // The row's recorder settings as the initialisation takes them: its network block (IPv4,
  // else IPv6, else the row's IP with "dhcp" 0) and the panorama cameras' addresses.
  platform::Result<protocol::InitDeviceReq> DeviceConfig(int64_t id);
  // Pushes the upload target of "ftp_server", as it is now, to the recorder at ip.
  platform::Error SetFTP(const std::string& ip);
  // SetFTP for the selected rows, at most 8 recorders at once; failures come back together as
  // "批量设置 FTP 失败：" and one "ip: error\n" line each.
  platform::Error BatchSetFTP(const std::vector<int64_t>& ids, bool all);

  // Where uploads (firmware images and logos) are spooled: "<project.uploadPath>/.rom",
  // created when missing, on the file system they are kept on, below a name the static tree
  // never serves.
  platform::Result<std::filesystem::path> SpoolDir();
  // Removes the spool files of uploads that a killed run left (where the file system cannot
  // make unnamed ones); at start, before anything is served.
  platform::Error ClearSpool();
  // Keeps the uploaded image (spooled into SpoolDir) as
  // "<project.uploadPath>/.rom/<YYYY-MM-DD>/<name>", even when no row is selected, and
  // pushes it to the selected recorders, at most 8 at once, each reading the kept file; a
  // recorder that takes it leaves the registry (it restarts). Failures come back together as
  // "批量更新 ROM 失败：" and one "ip: error\n" line each.
  platform::Error UpdateROM(const tools::api::FormFile& file, const std::vector<int64_t>& ids,
                            bool all);
  // Scans an IPv4 range with the factory login and stores each recorder found as a row with
  // that login (a known device id and IP keeps its position). Finding none is no error.
  platform::Error Finder(std::string_view cidr);

  // ---- Courses, media and the audit log

  // The courses user may see: every course with 9001 or 9005 or without a
  // user number, else the user's own. No user: "user not found".
  platform::Result<protocol::RecordListResponse> RecordList(
      const protocol::SiteLoginResponseUser* user, protocol::RecordListRequest req);
  // The course's media with web paths.
  platform::Result<std::vector<protocol::RecordInfoResponseItem>> MediaList(std::string_view sn);
  platform::Error ModifyCourse(std::string_view sn, std::string_view teacher_name,
                               std::string_view course_name);
  platform::Error DeleteCourse(std::string_view sn);
  platform::Error BackCourse(std::string_view sn);
  platform::Error RemoveMedias(std::string_view sn);
  platform::Error BatchAction(const std::vector<std::string>& sns, int32_t action);
  // Only a catalogued media of the course whose file, canonical, lies below
  // the upload root.
  platform::Result<MediaDownload> DownloadMedia(std::string_view sn, std::string_view web_path);
  platform::Result<LogListResult> LogList(const protocol::LogListRequest& req);

  // The course rule of the list, for one course: true for a user who sees
  // every course or has no number, else whether the course (which must
  // exist) is theirs.
  platform::Result<bool> CourseAllowed(const protocol::SiteLoginResponseUser& user,
                                       std::string_view sn);
  // The same for a file of the upload tree (a path below ftp().Path()): for a
  // user limited to their own courses, only the media and covers of those.
  platform::Result<bool> FileAllowed(const protocol::SiteLoginResponseUser& user,
                                     std::string_view file_path);
  // Sees every course: 9001 or 9005, or no user number.
  static bool SeesEveryCourse(const protocol::SiteLoginResponseUser& user);

  // ---- Sessions and the sign-on login

  // The captcha first: a wrong or used-up answer is "验证码错误" and the
  // sign-on service is not asked. Then LoginWithoutCaptcha.
  platform::Result<protocol::SiteLoginResponse> Login(const protocol::SiteLoginRequest& req);
  // The sign-on service checks the login ("用户名或密码错误或者未连接至基础平台"
  // when it refuses or does not answer); then a new session of an hour whose
  // platform token is refreshed in the background.
  platform::Result<protocol::SiteLoginResponse> LoginWithoutCaptcha(
      const protocol::SiteLoginRequest& req);
  // A new session from a platform token ("refresh token failed, retCode:
  // %d"); earlier sessions of the user are left as they are.
  platform::Result<protocol::SiteLoginResponse> RefreshToken(
      const protocol::RefreshTokenRequest& req);
  // Ends the session; one already gone is no error.
  platform::Error Logout(std::string_view token);
  // The queued platform-token refresh of the session token: a fresh
  // platform token and user for that session, and the next refresh queued.
  // Once the session has ended (expired, logged out, even while this runs)
  // nothing is written or queued and there is no error: the chain ends.
  platform::Error RefreshTokenByUsToken(std::string_view token, std::string_view basic_token);
  // A new captcha: its id and image.
  platform::Result<record::system::middleware::verify_code::Captcha> VerificationCode();

  // ---- Site settings, the logo and the server's own configuration

  platform::Result<model::Basic> GetBasic();
  platform::Error UpdateBasic(std::string_view name, std::string_view logo,
                              std::string_view watermark);
  // The stored watermark template filled for user at this moment; "" for
  // an empty template or one that fails. A failed read (no row included) is
  // returned.
  platform::Result<std::string> Watermark(const protocol::SiteLoginResponseUser& user);
  // Stores the uploaded logo as "project.uploadPath"/<today>/<name> (name
  // from LogoFileName, which the caller has checked) and returns its
  // address "project.backend"/upload/<today>/<name>; a file of that name
  // stored today is replaced.
  platform::Result<std::string> Upload(const tools::api::FormFile& file);
  // Points "project.frontend", "project.backend" and "ftp_server.host" at
  // host in the configuration file the loader reads (else the first of
  // /etc/quarn/config.yaml and /etc/quarn/tolvane/config.yaml that can be
  // examined). The file is replaced as a whole, keeping its mode; it keeps
  // its values but not its comments or layout.
  platform::Error UpdateConfigHost(std::string_view host);

  // ---- System information

  // The host's information list, then "log_count" (the audit rows) and
  // "database_backup" (the newest dump's name, or "").
  platform::Result<std::vector<tools::system::KeyVal>> SystemInfo();
  // The file system holding the upload tree ("ftp.path").
  platform::Result<tools::system::DiskUsage> StorageInfo();

  // ---- The netdisk account (the session user's)

  // need_bind with no account when nothing is bound or the netdisk refuses the stored token
  // (the refusal is logged, the token kept); a store that cannot be read is the error.
  platform::Result<protocol::BaiduCheckResp> BaiduCheck(int64_t user_id);
  // Exchanges the code and binds the account (the token stored, its refresh queued); a used
  // or expired code answers the account already bound ("授权码已过期，请重新授权" when none
  // is) and writes nothing.
  platform::Result<tools::netdisk::UserInfo> BaiduAuth(int64_t user_id,
                                                       const protocol::BaiduAuthReq& req);
  // The queued refresh: does nothing unless refresh_token is still the user's current one,
  // and stores the new token only while it is (an unbind meanwhile wins).
  platform::Error RefershBaiduToken(int64_t user_id, std::string_view refresh_token);
  // Unbinds; nothing bound is no error.
  platform::Error UnbindBaidu(int64_t user_id);

  // ---- Sharing courses to the netdisk

  // "未绑定百度网盘账号" without a bound account. A share already recorded answers its state;
  // otherwise the media still to upload are worked out, and none left answers 3; else one
  // upload job is queued (status 1), recorded only when no other request recorded one first.
  // A job that cannot be queued is recorded as failed (4) with the reason and is the error.
  // The course's ownership is the route's to check.
  platform::Result<protocol::ShareRecordResp> ShareCourse(int64_t user_id, std::string_view sn,
                                                          int64_t days);
  // The share's state (0: none); once finished (3) with the netdisk paths of the course's
  // uploads, joined by "，". A finished or failed state is answered once.
  platform::Result<protocol::ShareRecordResp> ShareStatus(int64_t user_id, std::string_view sn);
  // The upload job of a share ("task:user:baidu:upload_file"): waits for any run of the same
  // share still going, works out again which media still need to go, checks that each lies
  // strictly below the upload tree, then uploads them, kParallelUploads at once, recording
  // 2 once there is a file to send, then 3. Every write goes only over the same share still
  // queued or uploading: a share that has ended meanwhile (reported, failed by the queue, or
  // run out) is left as it is and nothing is sent for it, and a share started after it is
  // never touched. Stops between blocks once the run is cancelled; after the first failure
  // (a netdisk that cannot tell whether a file is there included) no further file starts
  // and the uploads on their way finish. A failed attempt leaves the share uploading (2)
  // for the queue's next one; the last one fails it (4) with the error.
  platform::Error UploadShare(const ShareRun& run, model::ShareDatum datum);
  // The upload job of a share given up on for good by the queue (its retries used up, a
  // lost lease or its time limit included): the same share, still queued or uploading,
  // reads failed (4) with the reason; one that has ended stays as it is, so the failure is
  // reported once even when the job wrote it too.
  platform::Error ShareGivenUp(model::ShareDatum datum, std::string_view reason);
  // Uploads one file to NetdiskPath(path) and stores its upload row.
  platform::Error UploadMedia(std::stop_token stop, int64_t user_id, std::string_view access_token,
                              int64_t media_id, const std::string& path);

  // ---- The store's operations as they are

  platform::Error SaveLog(const model::AuditLog& log);
  // The course and its media in one transaction.
  platform::Error SaveCourse(std::string_view record_sn, model::Course& course);
  // A new record number.
  platform::Result<std::string> SaveRecord(std::string_view teacher_sn,
                                           std::string_view teacher_name,
                                           std::string_view course_name,
                                           std::string_view space_name, int64_t space_id);
  platform::Result<protocol::SiteLoginResponseUser> GetUserByToken(std::string_view token);
  platform::Error AddTokenExpiredTime(std::string_view token);

  // Waits for the detached refreshes started so far.
  void WaitBackground();

 private:
  struct Background;

  // The registry's client for the row's IP, built from the row when absent.
  platform::Result<std::shared_ptr<tools::recorddevice::RecordDevice>> deviceClient(
      const model::Device& row);
  // The registry's client for ip, built from the row with that IP when absent.
  platform::Result<std::shared_ptr<tools::recorddevice::RecordDevice>> getDevice(
      const std::string& ip);
  // The recorder's record status, -1 when it cannot be reached or refuses;
  // nullopt when this process lacked the descriptors to ask it. A recorder
  // that no longer knows the login (-50) is logged in again and asked once
  // more.
  std::optional<int> getState(const model::Device& row);
  // Runs fn for every row, at most 8 at once, and waits; the failures as prefix and one
  // "ip: error\n" line each.
  platform::Error batchRecorders(const std::vector<model::Device>& rows, std::string_view prefix,
                                 const std::function<platform::Error(const model::Device&)>& fn);
  // The image, renamed from the spool into the day's firmware folder; its path.
  platform::Result<std::filesystem::path> uploadFileGetPath(const tools::api::FormFile& file);
  // The file a catalogued media path names, canonical, when it lies strictly below the upload
  // tree: "media file not found", "media file is outside the upload tree".
  platform::Result<std::filesystem::path> mediaFile(std::string_view path) const;
  // netdisk_ or the error of a Helper without one.
  platform::Result<tools::netdisk::NetdiskClient*> netdisk() const;
  // The media of the course still to upload for the user: those without an upload, and
  // those whose uploaded file the netdisk no longer has. One the netdisk cannot tell of is
  // listed, or with strict its check's error is the result: the job looks again at its next
  // attempt rather than send a file that may be there.
  platform::Result<model::ShareDatum> medias2ShareDatum(std::string_view access_token,
                                                        const model::Course& course,
                                                        bool strict = false);
  // prefix and one "ip: error\n" line per failure, or no error.
  static platform::Error batchError(std::string_view prefix,
                                    const tools::sync::SyncMap<std::string>& failures);
  // Runs work on the pool, counted until it ends.
  void detach(std::function<void()> work);
  platform::Error updateDeviceName(const std::string& ip, const std::string& username,
                                   const std::string& password, const std::string& name);
  adapter::lib::mqtt::Bus& bus() const;
  std::chrono::system_clock::time_point now() const;
  // The reply of a sign-on login or refresh, with the index address; no
  // session token yet.
  platform::Result<protocol::SiteLoginResponse> newResponse(
      const adapter::lib::protocol::LoginDataResp& data);
  platform::Result<protocol::SiteLoginResponse> afterLogin(
      const adapter::lib::protocol::LoginDataResp& data);

  std::shared_ptr<dao::Dao> dao_;
  std::shared_ptr<platform::workerpool::Pool> pool_;
  size_t status_probes_;
  int64_t status_rows_;
  tools::recorddevice::Mapper* mapper_;  // nullptr: the process-wide one
  util::FTPPath ftp_;
  adapter::lib::mqtt::Bus* bus_;  // nullptr: the process's
  std::shared_ptr<record::system::middleware::verify_code::Service> captcha_;
  const platform::config::Loader* config_;  // nullptr: the process's
  std::function<std::chrono::system_clock::time_point()> now_;
  platform::process::Runner* runner_;  // nullptr: the system's
  std::shared_ptr<tools::netdisk::NetdiskClient> netdisk_;
  std::chrono::milliseconds share_tick_;
  std::chrono::milliseconds share_lease_;
  std::unique_ptr<Background> background_;
  // The rows the status pass leaves out for their address, logged once: the address by row id.
  std::unique_ptr<tools::sync::SyncMap<std::string>> misaddressed_;
};

}  // namespace internal::helper
