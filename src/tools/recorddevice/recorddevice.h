// RecordDevice: the client of one classroom recorder's "/sdk" HTTP API.
//
// Every call goes to "http://<address><path>" (the recorders listen on port 80; an address
// may carry a port, "127.0.0.1:8080"), and every reply is the envelope
// {"result", "errMsg", "data"}: a result above 0 is success, anything else the error
// "result: <result>, errMsg: <errMsg>". Transport and decoding failures come back with the
// request builder's texts ("http execute request: ...", "unmarshal response: ...").
//
// A client starts with the recorders' factory login (SetFactoryLogin; there is no built-in
// value) and without a token. Login hands out the
// token that every later call carries, in the query key "token" or in the JSON body's
// "token" (always the client's own: request records have no token of their own). The token
// is read and replaced as one value, so a client may be shared by the registry's keep-alive
// and web requests at once.
//
// Calls are bounded by the client's time-out alone (5 s; the firmware upload 120 s).
// Nothing is retried, except the one login of CheckSysAlive, and nothing is logged here.
//
// The records' JSON forms live in tools/recorddevice/json.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "tools/request/request.h"

namespace tools::recorddevice {

// The reply envelope; operations without reply data read "data" as text.
template <class T>
struct Response {
  int64_t result = 0;
  std::string err_msg;
  T data{};

  // None when result > 0, else "result: %d, errMsg: %s".
  platform::Error Error() const;
};
platform::Error ResultError(int64_t result, std::string_view err_msg);
// The cause of a refusal with result -50: the recorder no longer knows the token (it
// restarted), and a new login is what it asks for.
const platform::Error& ErrTokenUnknown();
template <class T>
platform::Error Response<T>::Error() const {
  return result > 0 ? platform::Error() : ResultError(result, err_msg);
}

// Request records. Keys in the JSON forms follow the recorders' spelling.

struct LoginReq {
  std::string user_name;
  std::string password;
  int64_t md5_flag = 0;
};

struct AddRemoteDeviceReq {
  int64_t protocol = 0;
  int64_t node_id = 0;
  int64_t dev_id = 0;
  std::string dev_major_url;
};

struct SetAudioConfigReq {
  int64_t samplechannel = 0;
  int64_t samplerate = 0;
  int64_t samplebit = 0;
  int64_t bitrate = 0;
};

// Only volume_in is sent.
struct OperateSoundCmdReq {
  int64_t volume_in = 0;
  int64_t volume_out = 0;
  int64_t enable_audio_out = 0;
  int64_t enable_rtmp_pgm = 0;
  int64_t enable_record_pgm = 0;
  int64_t enable_rtmp_res = 0;
  int64_t enable_record_res = 0;
};

struct RecordConfig {
  int64_t channel = 0;
  int64_t enable = 0;
};

struct SetRecordConfigReq {
  int64_t split_file = 0;
  int64_t duration = 0;
  int64_t auto_record_starting_pgm = 0;
  int64_t auto_record_starting_pgm2 = 0;
  int64_t auto_record_starting_res = 0;
  std::vector<RecordConfig> record_arr;
};

struct DirectChannel {
  int64_t pos = 0;
  int64_t channel = 0;
};

struct OperateDirectChannelReq {
  int64_t target = 0;
  std::vector<DirectChannel> direct;
};

struct SubNet {
  std::string IP;
  std::string Mask;
};

// A recorder's network settings ("dhcp" always written, the texts only when not empty,
// "subNet" only when present).
struct NetworkConfig {
  int64_t DHCP = 0;
  std::string IP{};
  std::string Mask{};
  std::string Gateway{};
  std::string Dns{};
  std::optional<tools::recorddevice::SubNet> SubNet{};
};

// Both blocks are always written; an empty one is {"dhcp":0}.
struct SetNetworkConfigReq {
  int64_t type = 0;
  NetworkConfig ipv4;
  NetworkConfig ipv6;
};

struct ComChnResolution4K {
  int64_t chn_0 = 0;
  int64_t chn_1 = 0;
  int64_t chn_2 = 0;
};

// One composite channel's settings; the JSON form has 38 keys in this order, "token" last.
struct SetChannelBaseConfigReq {
  int64_t channel_idx = 0;
  int64_t channel_type = 0;
  std::string channel_name;
  std::string file_path;
  int64_t source_id = 0;
  int64_t com_method = 0;
  int64_t recycle = 0;
  int64_t type = 0;
  int64_t vga_mode = 0;
  int64_t interlaced = 0;
  int64_t source_fps = 0;
  int64_t source_width = 0;
  int64_t source_height = 0;
  int64_t raw_fps = 0;
  int64_t raw_width = 0;
  int64_t raw_height = 0;
  int64_t input_resolution_mode = 0;
  int64_t input_frame_ratio_mode = 0;
  int64_t has_ptz = 0;
  int64_t enable_ptz = 0;
  int64_t auto_cutid = 0;
  int64_t local_phy_chn_num = 0;
  int64_t input_type = 0;
  int64_t monitor_chn = 0;
  int64_t source_fix = 0;
  int64_t is_ite6801 = 0;
  int64_t is_ite7704 = 0;
  std::vector<int64_t> video_input_src;
  std::string input_src_name;
  int64_t splice_width = 0;
  int64_t splice_hight = 0;
  int64_t auto_connect = 0;
  int64_t m_protocol_type = 0;
  int64_t camera_type = 0;
  int64_t camera_fiexd = 0;
  ComChnResolution4K enable_comchn_resolution_4k;
  int64_t channel = 0;
};

// Reply data records (DeviceCourse and UploadConfig are also sent).

struct LoginResp {
  std::string token;
  std::string device_id;
};

struct ChannelStatus {
  int64_t channel = 0;
  std::string name;
  int64_t type = 0;
  int64_t status = 0;
  int64_t camera_type = 0;
  std::string ip;
};

struct GetRecordStatusResp {
  int64_t record_status = 0;
  int64_t record_time = 0;
};

struct DeviceCourse {
  std::string class_room;
  std::string grade;
  std::string lecture_topic;
  std::string school;
  std::string subject;
  std::string speaker;
  std::string title;
  std::string number;
};

struct NetworkConfigResp {
  std::optional<NetworkConfig> ipv4;
  std::optional<NetworkConfig> ipv6;
};

// The recorder's system information. GetSystemInfo reads it with the firmware's narrow
// integers (a wider number fails), GetSysInfoConfig with plain ones.
template <class Language, class NtpEnable>
struct BasicSystemInfo {
  std::string hw_id;
  std::string oem_soft_version;
  std::string soft_version;
  std::string rom_version;
  std::string release_date;
  int64_t device_id = 0;
  Language language = 0;
  std::string kernel_verion;
  std::string dev_name;
  NtpEnable ntp_enable = 0;
  int64_t date_format = 0;
  std::string date;
  std::string time;
  std::string ntp_addr;
};
using SystemInfoResp = BasicSystemInfo<int16_t, int8_t>;
using SystemInfo = BasicSystemInfo<int64_t, int64_t>;

struct UploadConfig {
  std::string server_ip;
  int64_t server_port = 0;
  std::string server_name;
  std::string server_passwd;
  std::string server_dir;
  int64_t max_task_cnt = 0;
  int64_t cur_taskcnt = 0;
  int64_t enable_res_upload = 0;
  int64_t record_stop_upload = 0;
  int64_t enable_upload_del = 0;
  int64_t history_task = 0;
  int64_t enable_time_upload = 0;
  int64_t upload_start_time_hh = 0;
  int64_t upload_start_time_mm = 0;
  int64_t upload_end_time_hh = 0;
  int64_t upload_end_time_mm = 0;
};

struct UploadFileResp {
  std::string file_name;
};

// "start", "stop", "pause" or "reboot"; any other text addresses the recorder's root.
using ControlAction = std::string;
inline constexpr std::string_view kControlStart = "start";
inline constexpr std::string_view kControlStop = "stop";
inline constexpr std::string_view kControlPause = "pause";
inline constexpr std::string_view kControlReboot = "reboot";

// The recorders' factory login, as typed (not hashed).
struct FactoryLogin {
  std::string username;
  std::string password;
};
// Where the factory login comes from, asked at each use: the entry hands in
// the settings "recorder.username" and "recorder.password". Until then the
// login is empty.
void SetFactoryLogin(std::function<FactoryLogin()> source);
std::string GetDefaultUsername();
std::string GetDefaultPassword();

class RecordDevice;
using Option = std::function<void(RecordDevice&)>;

// Sets the login user name (already MD5 hex, as stored in the device row) when not empty.
Option WithUsername(std::string username_md5);
// Sets the login password (already MD5 hex) when not empty.
Option WithPassword(std::string password_md5);
// Replaces the client's own 5 s request client.
Option WithHttpClient(request::Client cli);

class RecordDevice {
 public:
  // Prefer NewRecordDevice.
  RecordDevice(std::string address, request::Client cli);
  RecordDevice(const RecordDevice&) = delete;
  RecordDevice& operator=(const RecordDevice&) = delete;

  // The recorder's address, as given or as moved by SetNetworkConfig.
  std::string url() const;
  // The last login's token; empty before the first successful one.
  std::string token() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  // Logs in with the client's credentials (MD5 hex, "md5Flag" 1). Success replaces the token;
  // a failure leaves the old one.
  platform::Result<LoginResp> Login();
  // Without a token: true when Login succeeds; with one: true when GetSystemInfo does.
  bool IsOnline();

  platform::Error AddRemoteDevice(const AddRemoteDeviceReq& req);
  platform::Error SetChannelBaseConfig(const SetChannelBaseConfigReq& req);
  platform::Result<std::vector<ChannelStatus>> GetChannelStatus();
  // GET "/sdk/StartRecord", "/sdk/StopRecord", "/sdk/PauseRecord" or "/sdk/RebootSystem".
  platform::Error Control(std::string_view action);
  platform::Result<GetRecordStatusResp> GetRecordStatus(int64_t channel, std::string_view stream);
  platform::Result<DeviceCourse> GetCourse();
  platform::Error SetCourse(const DeviceCourse& course);
  platform::Error SetAudioConfig(const SetAudioConfigReq& req);
  // POST without a body, "volumeIn" in the query.
  platform::Error OperateSoundCmd(const OperateSoundCmdReq& req);
  platform::Error SetRecordConfig(const SetRecordConfigReq& req);
  // POST without a body, "mode" in the query.
  platform::Error OperateAutotrackCmd(int64_t mode);
  platform::Error OperateDivisionCmd(int64_t channel, int64_t mode);
  platform::Error OperateDirectChannel(const OperateDirectChannelReq& req);
  platform::Result<NetworkConfigResp> GetNetworkConfig();
  // Once the reply is decoded, whatever its result, later calls go to the new IPv4 address
  // (when the request names one).
  platform::Error SetNetworkConfig(const SetNetworkConfigReq& req);
  platform::Error ChangePassword(std::string_view username, std::string_view old_password,
                                 std::string_view new_password);
  // A result of -123 counts as success too.
  platform::Error UpdateROM(std::string_view file_name);
  platform::Result<SystemInfoResp> GetSystemInfo();
  platform::Error RecoverSystem();
  platform::Error RebootSystem();
  // Multipart upload of a local file (part "filename", named after the path's last element,
  // then the fields "token" and "iDefPath") through a client of its own with a 120 s
  // time-out. The file is streamed as it is sent, never held whole in memory. A file that
  // cannot be opened fails before anything is sent.
  platform::Result<UploadFileResp> UploadFile(const std::string& local_path, int64_t i_def_path);
  // A GET with a JSON body {"hostName", "token"}.
  platform::Error SetSysHostName(std::string_view host_name);
  platform::Result<SystemInfo> GetSysInfoConfig();
  // A result of -50 (the recorder forgot the token) logs in again: the login's outcome is
  // the outcome.
  platform::Error CheckSysAlive();
  platform::Result<UploadConfig> GetUploadConfig();
  platform::Error SetUploadConfig(const UploadConfig& config);

  // Brings the recorder into the platform's one configuration, in twelve steps that stop at
  // the first failure ("<step> failed: <cause>"): host name (skipped when empty), audio,
  // input volume, two streams of each camera that has an address, the four composite
  // channels, recording, tracking, layout, directed channels, and last the network change.
  // "dhcp" 1 without an "ip" stops before the network change with "network config ip is
  // empty". The steps are not undone on failure. address is not used: the client's own
  // address serves. When the network change gets no reply but the recorder then takes a
  // login at its new address, the change counts as made; the client then addresses it there.
  platform::Error Init(std::string_view address, std::string_view host_name,
                       const NetworkConfig& network, std::string_view teacher_ip,
                       std::string_view student_ip);

 private:
  friend Option WithUsername(std::string);
  friend Option WithPassword(std::string);
  friend Option WithHttpClient(request::Client);

  std::string endpoint(std::string_view path) const;
  // The four composite channels, in order; nothing is sent when one of them cannot be read.
  platform::Error setChannelBase();
  platform::Error moveNetwork(const NetworkConfig& network);
  request::Values tokenQuery() const;

  mutable std::mutex mu_;  // guards url_ and token_
  std::string url_;
  std::string username_;
  std::string password_;
  request::Client cli_;
  std::string token_;
};

// A request client with the time-out over the one transport of all recorder clients: its
// connections are kept per recorder (one when idle), not per client, so a registry of
// thousands of recorders and the clients built for one call cost a descriptor per recorder.
request::Client RecorderClient(std::chrono::milliseconds timeout);
// Test seam: the transport of the recorder clients made from now on; nullptr restores the
// shared one.
void SetRecorderTransportForTesting(std::shared_ptr<request::RoundTripper> transport);

// A client for the address with the factory login and a 5 s request client; then the
// options, in order.
std::shared_ptr<RecordDevice> NewRecordDevice(std::string address,
                                              std::initializer_list<Option> options = {});

}  // namespace tools::recorddevice
