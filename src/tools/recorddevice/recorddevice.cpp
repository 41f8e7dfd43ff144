/*
 * Implements the HTTP client for one recorder. Each method sends a request to an /sdk endpoint at
 * the recorder's address, carries the session token either in the query or in the JSON body, and
 * decodes the reply envelope, so that a non-success result becomes an error built by ResultError.
 * Login stores the token and SetNetworkConfig can move the address; both write under mu_, and
 * other methods read copies through token() and url(). All clients share one process-wide
 * transport that tests can swap out. The factory credentials come from the source installed with
 * SetFactoryLogin and are hashed each time a client is built.
 */
#include "tools/recorddevice/recorddevice.h"

#include <sys/resource.h>

#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "tools/codes/md5.h"
#include "tools/recorddevice/json.h"

namespace tools::recorddevice {

namespace {

using namespace std::chrono_literals;

// The result a recorder returns for a token it does not know. ResultError attaches ErrTokenUnknown
// to it, and CheckSysAlive answers it with a new login.
constexpr int64_t kTokenUnknown = -50;
constexpr int64_t kUpdateAccepted = -123;

// Sends the request and decodes the envelope; the reply data or the envelope's error.
template <class T>
platform::Result<T> Call(request::Request req) {
  // A failure to send or decode returns first, then the envelope's own result; only on success is
  // the data moved out.
  Response<T> resp;
  if (platform::Error err = req.ToJSON(&resp)) return platform::Fail(err);
  if (platform::Error err = resp.Error()) return platform::Fail(err);
  return std::move(resp.data);
}

platform::Error CallNoData(request::Request req) {
  // For endpoints whose data is not used, only the error is kept.
  platform::Result<std::string> r = Call<std::string>(std::move(req));
  return r ? platform::Error() : r.error();
}

std::string Decimal(int64_t v) { return std::to_string(v); }

}  // namespace

const platform::Error& ErrTokenUnknown() {
  // Never destroyed, so every call returns the same object, and it stays valid during static
  // destruction.
  static const platform::Error* const kErr = new platform::Error("token unknown");
  return *kErr;
}

platform::Error ResultError(int64_t result, std::string_view err_msg) {
  std::string text = fmt::format("result: {}, errMsg: {}", result, err_msg);
  // For example, result -50 with errMsg "x" gives "result: -50, errMsg: x" with ErrTokenUnknown as
  // its cause; any other code, such as -1, carries no cause.
  if (result == kTokenUnknown) return platform::Error(std::move(text), ErrTokenUnknown());
  return platform::Error(std::move(text));
}

namespace {

struct LoginSource {
  std::mutex mu;  // guards source
  std::function<FactoryLogin()> source;
};

LoginSource& loginSource() {
  // Never destroyed, like the error above.
  static auto* const kSource = new LoginSource;
  return *kSource;
}

FactoryLogin factoryLogin() {
  LoginSource& s = loginSource();
  // The function is copied under the lock and called outside it, so a slow source does not block
  // SetFactoryLogin. With no source installed, the login has empty fields.
  std::function<FactoryLogin()> source;
  {
    std::lock_guard lock(s.mu);
    source = s.source;
  }
  return source ? source() : FactoryLogin{};
}

}  // namespace

void SetFactoryLogin(std::function<FactoryLogin()> source) {
  LoginSource& s = loginSource();
  std::lock_guard lock(s.mu);
  s.source = std::move(source);
}

std::string GetDefaultUsername() { return factoryLogin().username; }
std::string GetDefaultPassword() { return factoryLogin().password; }

Option WithUsername(std::string username_md5) {
  return [username_md5 = std::move(username_md5)](RecordDevice& d) {
    // An empty digest keeps the value already set, so an empty option leaves the factory default
    // in place.
    if (!username_md5.empty()) d.username_ = username_md5;
  };
}
Option WithPassword(std::string password_md5) {
  return [password_md5 = std::move(password_md5)](RecordDevice& d) {
    if (!password_md5.empty()) d.password_ = password_md5;
  };
}
Option WithHttpClient(request::Client cli) {
  // Replaces the whole client, including its time-out and transport.
  return [cli = std::move(cli)](RecordDevice& d) { d.cli_ = cli; };
}

RecordDevice::RecordDevice(std::string address, request::Client cli)
    : url_(std::move(address)), cli_(std::move(cli)) {}

namespace {

// A registry of thousands of recorders keeps a connection to each: the soft descriptor limit
// goes up to the hard one.
bool RaiseDescriptorLimit() {
  rlimit rl{};
  // Returns false when the limit cannot be read or the soft limit already reaches the hard one;
  // only the soft limit is changed.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return false;
  rl.rlim_cur = rl.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

struct RecorderTransport {
  // Runs once, when Transport() first builds the struct, so the limit is raised before the first
  // recorder client is made.
  const bool raised = RaiseDescriptorLimit();
  std::mutex mu;  // guards current
  // Handles for as many calls at once as a status pass makes, with some to spare.
  const std::shared_ptr<request::RoundTripper> shared =
      request::NewSharedTransport({.max_idle_handles = 320});
  // Starts as the shared transport; SetRecorderTransportForTesting swaps it, and a null pointer
  // restores the shared one.
  std::shared_ptr<request::RoundTripper> current = shared;
};

// Never destroyed: the clients that use it live as long as the process.
RecorderTransport& Transport() {
  static auto* t = new RecorderTransport();
  return *t;
}

}  // namespace

request::Client RecorderClient(std::chrono::milliseconds timeout) {
  RecorderTransport& t = Transport();
  std::shared_ptr<request::RoundTripper> transport;
  {
    std::lock_guard lock(t.mu);
    // Copied under the lock, so a client keeps the transport it was built with even if the
    // transport is swapped later.
    transport = t.current;
  }
  return request::NewClient(
      {request::WithTimeout(timeout), request::WithTransport(std::move(transport))});
}

void SetRecorderTransportForTesting(std::shared_ptr<request::RoundTripper> transport) {
  RecorderTransport& t = Transport();
  std::lock_guard lock(t.mu);
  t.current = transport ? std::move(transport) : t.shared;
}

std::shared_ptr<RecordDevice> NewRecordDevice(std::string address,
                                              std::initializer_list<Option> options) {
  // Each call gets a 5 s time-out. Defaults are applied before the options, so options override
  // them; null options are skipped.
  auto d = std::make_shared<RecordDevice>(std::move(address), RecorderClient(5s));
  // The factory login is hashed now, so a later SetFactoryLogin does not change clients already
  // built.
  WithUsername(codes::Md5(GetDefaultUsername()))(*d);
  WithPassword(codes::Md5(GetDefaultPassword()))(*d);
  for (const Option& opt : options) {
    if (opt) opt(*d);
  }
  return d;
}

std::string RecordDevice::url() const {
  std::lock_guard lock(mu_);
  return url_;
}

std::string RecordDevice::token() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::string RecordDevice::endpoint(std::string_view path) const {
  return fmt::format("http://{}{}", url(), path);
}

request::Values RecordDevice::tokenQuery() const { return {{"token", {token()}}}; }

platform::Result<LoginResp> RecordDevice::Login() {
  LoginReq req{username_, password_, 1};
  platform::Result<LoginResp> resp =
      Call<LoginResp>(std::move(cli_.Post(endpoint("/sdk/LoginSystem")).JSON(EncodeJSON(req))));
  // The token is replaced only on success, so a failed login leaves the earlier token in place.
  if (resp) {
    std::lock_guard lock(mu_);
    token_ = resp->token;
  }
  return resp;
}

bool RecordDevice::IsOnline() {
  // A tokenless client counts as online if it can log in, which also stores the token; one with a
  // token counts as online if the system information call succeeds.
  if (token().empty()) return Login().has_value();
  return GetSystemInfo().has_value();
}

platform::Error RecordDevice::AddRemoteDevice(const AddRemoteDeviceReq& req) {
  return CallNoData(
      std::move(cli_.Post(endpoint("/sdk/AddRemoteDevice")).JSON(EncodeJSON(req, token()))));
}

platform::Error RecordDevice::SetChannelBaseConfig(const SetChannelBaseConfigReq& req) {
  return CallNoData(
      std::move(cli_.Post(endpoint("/sdk/SetChannelBaseConfig")).JSON(EncodeJSON(req, token()))));
}

platform::Result<std::vector<ChannelStatus>> RecordDevice::GetChannelStatus() {
  return Call<std::vector<ChannelStatus>>(
      std::move(cli_.Get(endpoint("/sdk/GetChannelStatus")).Query(tokenQuery())));
}

platform::Error RecordDevice::Control(std::string_view action) {
  std::string_view path;
  if (action == kControlStop) {
    path = "/sdk/StopRecord";
  } else if (action == kControlPause) {
    path = "/sdk/PauseRecord";
  } else if (action == kControlStart) {
    path = "/sdk/StartRecord";
  } else if (action == kControlReboot) {
    path = "/sdk/RebootSystem";
  }
  // The reboot action reaches the same endpoint as RebootSystem.
  return CallNoData(std::move(cli_.Get(endpoint(path)).Query(tokenQuery())));
}

platform::Result<GetRecordStatusResp> RecordDevice::GetRecordStatus(int64_t channel,
                                                                    std::string_view stream) {
  // The token query is extended with the channel and the stream.
  request::Values q = tokenQuery();
  q["channel"] = {Decimal(channel)};
  q["stream"] = {std::string(stream)};
  return Call<GetRecordStatusResp>(
      std::move(cli_.Get(endpoint("/sdk/GetRecordStatus")).Query(std::move(q))));
}

platform::Result<DeviceCourse> RecordDevice::GetCourse() {
  return Call<DeviceCourse>(
      std::move(cli_.Get(endpoint("/sdk/GetCourseConfig")).Query(tokenQuery())));
}

platform::Error RecordDevice::SetCourse(const DeviceCourse& course) {
  return CallNoData(
      std::move(cli_.Post(endpoint("/sdk/SetCourseConfig")).JSON(EncodeJSON(course, token()))));
}

platform::Error RecordDevice::SetAudioConfig(const SetAudioConfigReq& req) {
  return CallNoData(
      std::move(cli_.Post(endpoint("/sdk/SetAudioConfig")).JSON(EncodeJSON(req, token()))));
}

platform::Error RecordDevice::OperateSoundCmd(const OperateSoundCmdReq& req) {
  request::Values q = tokenQuery();
  q["volumeIn"] = {Decimal(req.volume_in)};
  return CallNoData(std::move(cli_.Post(endpoint("/sdk/OperateSoundCmd")).Query(std::move(q))));
}

platform::Error RecordDevice::SetRecordConfig(const SetRecordConfigReq& req) {
  return CallNoData(
      std::move(cli_.Post(endpoint("/sdk/SetRecordConfig")).JSON(EncodeJSON(req, token()))));
}

platform::Error RecordDevice::OperateAutotrackCmd(int64_t mode) {
  request::Values q = tokenQuery();
  q["mode"] = {Decimal(mode)};
  return CallNoData(std::move(cli_.Post(endpoint("/sdk/OperateAutotrackCmd")).Query(std::move(q))));
}

platform::Error RecordDevice::OperateDivisionCmd(int64_t channel, int64_t mode) {
  request::Values q = tokenQuery();
  q["channel"] = {Decimal(channel)};
  q["mode"] = {Decimal(mode)};
  return CallNoData(std::move(cli_.Get(endpoint("/sdk/OperateDivisionCmd")).Query(std::move(q))));
}

platform::Error RecordDevice::OperateDirectChannel(const OperateDirectChannelReq& req) {
  return CallNoData(
      std::move(cli_.Post(endpoint("/sdk/OperateDirectChannel")).JSON(EncodeJSON(req, token()))));
}

platform::Result<NetworkConfigResp> RecordDevice::GetNetworkConfig() {
  return Call<NetworkConfigResp>(
      std::move(cli_.Get(endpoint("/sdk/GetNetworkConfig")).Query(tokenQuery())));
}

platform::Error RecordDevice::SetNetworkConfig(const SetNetworkConfigReq& req) {
  Response<std::string> resp;
  // Sent without Call, so that the address can move even when the envelope reports an error; only
  // a failure to send or decode returns before the move.
  if (platform::Error err = cli_.Post(endpoint("/sdk/SetNetworkConfig"))
                                .JSON(EncodeJSON(req, token()))
                                .ToJSON(&resp)) {
    return err;
  }
  // The recorder may already be moving to the new address, whatever it answered. Without a
  // new address there is nowhere to move.
  if (!req.ipv4.IP.empty()) {
    std::lock_guard lock(mu_);
    // Only the IP text is stored as the new address, and later endpoints are built from it.
    url_ = req.ipv4.IP;
  }
  return resp.Error();
}

platform::Error RecordDevice::ChangePassword(std::string_view username,
                                             std::string_view old_password,
                                             std::string_view new_password) {
  // ordered_json keeps insertion order, so the fields go out in the order written here.
  nlohmann::ordered_json body;
  body["token"] = token();
  body["username"] = username;
  body["oldpasswd"] = old_password;
  body["newpasswd"] = new_password;
  return CallNoData(std::move(cli_.Post(endpoint("/sdk/ChangeWebUserPwd")).JSON(body)));
}

platform::Error RecordDevice::UpdateROM(std::string_view file_name) {
  nlohmann::ordered_json body;
  body["token"] = token();
  body["fileName"] = file_name;
  Response<std::string> resp;
  if (platform::Error err = cli_.Post(endpoint("/sdk/UpdateSystem")).JSON(body).ToJSON(&resp)) {
    return err;
  }
  // The recorder answers -123 once it has taken the file and starts installing it.
  if (resp.result == kUpdateAccepted) return {};
  // Any other result, success included, goes through the envelope's error check. -123 counts as
  // success only here.
  return resp.Error();
}

platform::Result<SystemInfoResp> RecordDevice::GetSystemInfo() {
  return Call<SystemInfoResp>(
      std::move(cli_.Get(endpoint("/sdk/GetSysVersion")).Query(tokenQuery())));
}

platform::Error RecordDevice::RecoverSystem() {
  return CallNoData(std::move(cli_.Get(endpoint("/sdk/RecoverSystem")).Query(tokenQuery())));
}

platform::Error RecordDevice::RebootSystem() {
  return CallNoData(std::move(cli_.Get(endpoint("/sdk/RebootSystem")).Query(tokenQuery())));
}

platform::Result<UploadFileResp> RecordDevice::UploadFile(const std::string& local_path,
                                                          int64_t i_def_path) {
  platform::Result<std::shared_ptr<const request::FileSource>> file =
      request::FileSource::Open(local_path);
  if (!file) return platform::Fail(file.error());
  size_t slash = local_path.rfind('/');
  // For example, "/tmp/fw/rom.bin" gives "rom.bin"; a path without a slash is used whole.
  std::string name = slash == std::string::npos ? local_path : local_path.substr(slash + 1);
  // A firmware file takes longer than any other call.
  request::Client upload = RecorderClient(120s);
  request::Values fields = {{"token", {token()}}, {"iDefPath", {Decimal(i_def_path)}}};
  return Call<UploadFileResp>(
      std::move(upload.Post(endpoint("/sdk/file/upload"))
                    .FileWithFields("filename", name, *std::move(file), fields)));
}

platform::Error RecordDevice::SetSysHostName(std::string_view host_name) {
  nlohmann::ordered_json body;
  body["hostName"] = host_name;
  body["token"] = token();
  // A GET request that carries a JSON body.
  return CallNoData(std::move(cli_.Get(endpoint("/sdk/SetSysHostName")).JSON(body)));
}

platform::Result<SystemInfo> RecordDevice::GetSysInfoConfig() {
  return Call<SystemInfo>(
      std::move(cli_.Get(endpoint("/sdk/GetSysInfoConfig")).Query(tokenQuery())));
}

platform::Error RecordDevice::CheckSysAlive() {
  Response<std::string> resp;
  if (platform::Error err =
          cli_.Get(endpoint("/sdk/CheckSysAlive")).Query(tokenQuery()).ToJSON(&resp)) {
    return err;
  }
  if (resp.result == kTokenUnknown) {
    // A recorder that forgot its session passes the check when a new login succeeds, and the
    // client then holds the new token.
    platform::Result<LoginResp> login = Login();
    return login ? platform::Error() : login.error();
  }
  return resp.Error();
}

platform::Result<UploadConfig> RecordDevice::GetUploadConfig() {
  return Call<UploadConfig>(
      std::move(cli_.Get(endpoint("/sdk/GetUploadConfig")).Query(tokenQuery())));
}

platform::Error RecordDevice::SetUploadConfig(const UploadConfig& config) {
  return CallNoData(
      std::move(cli_.Post(endpoint("/sdk/SetUploadConfig")).JSON(EncodeJSON(config, token()))));
}

}  // namespace tools::recorddevice
