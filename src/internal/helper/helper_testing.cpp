/*
 * Builds the fixtures declared in helper_testing.h: a scripted fake recorder, a Helper over a
 * fresh database and the test Redis, a netdisk suite, and a sign-on suite without SQL.
 * HelperDbTest::SetUp reserves a random block of 1000 device ids and points the devices id
 * sequence at it. It then writes the configuration and builds the Dao, lets Configure adjust the
 * options, and only then builds the Helper. TearDown undoes this in reverse: the Helper goes
 * first, then the block's status keys, then the Dao. NetdiskDbTest and SignOnTest record each
 * Redis key or token they hand out and delete it at teardown.
 */
#include "internal/helper/helper_testing.h"

#include <fstream>
#include <random>

#include "internal/constants/constants.h"
#include "platform/config/config.h"
#include "platform/random/random.h"
#include "platform/redis/testing.h"
#include "tests/support/bus/bus.h"
#include "tests/support/port.h"
#include "tools/codes/md5.h"

namespace internal::helper::testing {

using tests::fakes::FakeRecorder;

// The login accepted is the MD5 of kUser and kPassword. The token ends in the recorder's port, so
// two recorders never hand out the same token. Status answers carry record_status with recordTime
// 0.
std::unique_ptr<FakeRecorder> LiveRecorder(int record_status) {
  auto r = std::make_unique<FakeRecorder>();
  r->AcceptLogin(tools::codes::Md5(kUser), tools::codes::Md5(kPassword),
                 "token-" + std::to_string(r->port()));
  r->Answer("/sdk/GetRecordStatus", 1, "",
            nlohmann::json{{"recordStatus", record_status}, {"recordTime", 0}});
  // The five control calls get code 1 and no payload.
  for (const char* path : {"/sdk/SetSysHostName", "/sdk/StartRecord", "/sdk/StopRecord",
                           "/sdk/PauseRecord", "/sdk/RebootSystem"}) {
    r->Answer(path, 1);
  }
  r->Answer("/sdk/GetCourseConfig", 1, "", nlohmann::json{{"classRoom", ""}});
  return r;
}

std::string DeadAddress() { return "127.0.0.1:" + std::to_string(tests::support::FreePort()); }

HelperDbTest::HelperDbTest() : zone_("Asia/Shanghai"), dir_("helper_") {}

void HelperDbTest::SetUp() {
  DbTest::SetUp();
  tools::recorddevice::SetFactoryLogin([] {
    return tools::recorddevice::FactoryLogin{std::string(kUser), std::string(kPassword)};
  });

  // Device status keys are named by row id alone, in the one test Redis:
  // ids far apart keep parallel tests off each other's keys.
  const uint64_t r = platform::random::Generator()();
  // r % 1'000'000 is at most 999,999, so first_id_ runs from 1,000,000,000 in steps of 1000. For
  // example, a remainder of 42 reserves ids 1,000,042,000 to 1,000,042,999, the block TearDown
  // sweeps.
  first_id_ = 1'000'000'000 + static_cast<int64_t>(r % 1'000'000) * 1000;
  // On MySQL the next AUTO_INCREMENT becomes first_id_. On PostgreSQL, setval with true marks
  // first_id_ - 1 as used, so the next row also gets first_id_.
  std::string q = mysql() ? "ALTER TABLE devices AUTO_INCREMENT = " + std::to_string(first_id_)
                          : "SELECT setval(pg_get_serial_sequence('devices', 'id'), " +
                                std::to_string(first_id_ - 1) + ", true)";
  auto done = engine().Exec(q);
  // A failed ASSERT ends SetUp here, so no Dao or Helper is built.
  ASSERT_TRUE(done) << done.error().Message();

  ftp_root_ = dir_.path() / "ftp";
  std::filesystem::create_directories(ftp_root_);
  std::filesystem::create_directories(dir_.path() / "conf");
  config_.AddConfigPath((dir_.path() / "conf").string());
  // The file must exist and be read before the Helper is built, so config_ already holds
  // uploadPath when the Helper gets it.
  WriteConfig("");
  dao_ = std::make_shared<dao::Dao>(engine(), queue_.pool(), queue_.client(), ftp_root_);
  HelperOptions options{
      .mapper = &mapper_, .ftp = util::FTPPath(ftp_root_.string(), "/ftp"), .config = &config_};
  // Runs before options move into the Helper; an override such as NetdiskDbTest's adds its netdisk
  // client and share tick here.
  Configure(options);
  helper_ = std::make_shared<Helper>(dao_, std::move(options));
}

void HelperDbTest::WriteConfig(const std::string& yaml) {
  // The temporary stream truncates the file and is flushed and closed at the end of this
  // statement, before config_.Read() below sees it.
  std::ofstream(dir_.path() / "conf" / "config.yaml")
      << "project:\n  uploadPath: \"" << upload_root().string() << "\"\n"
      << yaml;
  if (platform::Error err = config_.Read()) ADD_FAILURE() << err.Message();
}

void HelperDbTest::TearDown() {
  // Must precede the key sweep and dao_.reset(), since pending refreshes may still write status
  // keys.
  helper_.reset();  // waits for its refreshes
  // Ten DEL commands of 100 keys each cover device:status:<id> for all 1000 reserved ids; their
  // errors are ignored.
  for (int64_t id = first_id_; id < first_id_ + 1000; id += 100) {
    std::vector<std::string> keys = {"DEL"};
    for (int64_t k = id; k < id + 100; ++k) keys.push_back("device:status:" + std::to_string(k));
    (void)queue_.pool()->Do(keys);
  }
  mapper_.Clear();
  dao_.reset();
  DbTest::TearDown();
}

int64_t HelperDbTest::AddDevice(const std::string& ip, const std::string& device_id,
                                const std::string& name, bool with_login,
                                const std::string& position) {
  model::Device d{.Name = name, .IP = ip, .Position = position, .DeviceID = device_id};
  if (with_login) {
    d.Username = tools::codes::Md5(kUser);
    d.Password = tools::codes::Md5(kPassword);
  }
  if (auto err = dao_->CreateDevice(d)) {
    ADD_FAILURE() << err.Message();
    return 0;
  }
  // Several rows may share an address.
  auto page = dao_->DeviceList(ip, "", 0, 1000);
  if (!page || page->List.empty()) {
    ADD_FAILURE() << "device " << ip << " not stored";
    return 0;
  }
  int64_t id = 0;
  for (const auto& row : page->List) {
    if (row.IP == ip && row.DeviceID == device_id) id = row.ID;
  }
  return id;
}

model::Device HelperDbTest::Device(int64_t id) {
  auto d = dao_->GetDeviceByID(id);
  EXPECT_TRUE(d) << d.error().Message();
  // A failed read is a non-fatal failure and yields a default Device.
  return d ? *d : model::Device();
}

void NetdiskDbTest::Configure(HelperOptions& options) {
  // OAuth, REST and upload calls all go to the fake's single base URL. A failed ASSERT returns
  // from Configure only, before options.netdisk is set.
  auto c = tools::netdisk::NewNetdiskClient(netdisk_.options().app_key,
                                            netdisk_.options().secret_key, "sign",
                                            {.oauth_url = netdisk_.BaseURL(),
                                             .rest_url = netdisk_.BaseURL(),
                                             .upload_url = netdisk_.BaseURL()});
  ASSERT_TRUE(c) << c.error().Message();
  client_ = *c;
  options.netdisk = client_;
  options.share_tick = std::chrono::milliseconds(20);
}

void NetdiskDbTest::TearDown() {
  // The registered token and share keys are deleted before the base teardown; errors are ignored.
  for (const auto& k : keys_) (void)redis()->Del(k);
  HelperDbTest::TearDown();
}

int64_t NetdiskDbTest::NewUser() {
  // Ids fall between 10,000,000 and 1,009,999,999; both token keys are registered for cleanup.
  const int64_t id =
      10'000'000 + static_cast<int64_t>(platform::random::Generator()() % 1'000'000'000);
  keys_.push_back(constants::GetBaiduToken(id));
  keys_.push_back(constants::GetBaiduRefresh(id));
  return id;
}

std::string NetdiskDbTest::Bind(int64_t user) {
  // The fake issues an authorization code for this user, and BaiduAuth exchanges it. The result is
  // the token the Dao then reads back, or "" if that read fails.
  const std::string code =
      netdisk_.IssueCode({"user" + std::to_string(user), "pan", "https://a/x.png", user});
  auto info = helper()->BaiduAuth(user, {.Code = code, .RedirectURI = "oob"});
  EXPECT_TRUE(info) << info.error().Message();
  auto token = dao()->GetBaiduToken(user);
  return token ? token->AccessToken : "";
}

model::Course NetdiskDbTest::AddCourse(const std::string& teacher_sn,
                                       const std::vector<std::pair<std::string, uint64_t>>& files) {
  // The serial is "c" plus a number below 10^12. The folder name repeats Grade, Name, teacher and
  // serial, e.g. g1_math_t1_c123.
  const std::string sn = "c" + std::to_string(platform::random::Generator()() % 1'000'000'000'000);
  const std::filesystem::path dir = ftp_root() / ("g1_math_" + teacher_sn + "_" + sn);
  std::filesystem::create_directories(dir);
  model::Course c{.SN = sn,
                  .Name = "math",
                  .Grade = "g1",
                  .TeacherSN = teacher_sn,
                  .TeacherName = "wang",
                  .JSONPath = (dir / "meta.json").string(),
                  .Duration = 60,
                  .StartedAt = std::chrono::system_clock::from_time_t(1727593610),
                  .MediasCount = static_cast<int32_t>(files.size())};
  // One mt19937_64 draw per byte, cut to its low 8 bits. A pair ("a.mp4", 3) writes 3 bytes and
  // one Media of Size 3.
  std::mt19937_64 gen(platform::random::Generator()());
  for (const auto& [name, size] : files) {
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(gen());
    std::ofstream(dir / name, std::ios::binary) << bytes;
    c.Medias.push_back(model::Media{.Channel = "ch1",
                                    .Path = (dir / name).string(),
                                    .Size = static_cast<int64_t>(size),
                                    .Duration = 60,
                                    .StartedAt = c.StartedAt});
  }
  // A falsy Error means the save succeeded. The stored row is returned, or the built course if
  // reading it back fails.
  EXPECT_FALSE(helper()->SaveCourse("", c));
  auto stored = dao()->RecordDetail(sn);
  EXPECT_TRUE(stored) << stored.error().Message();
  return stored ? *stored : c;
}

std::string NetdiskDbTest::ShareKey(const std::string& sn, int64_t user) {
  // The lock key is registered too, so both are deleted at teardown; only the share key is
  // returned.
  keys_.push_back(constants::GetCourseShare(sn, user));
  keys_.push_back(constants::GetCourseShareLock(sn, user));
  return constants::GetCourseShare(sn, user);
}

std::vector<platform::taskqueue::TaskInfo> NetdiskDbTest::UploadTasks() const {
  std::vector<platform::taskqueue::TaskInfo> out;
  for (auto& t : queue().Tasks()) {
    // Keeps only tasks of type kTaskBaiduUploadFile.
    if (t.type == constants::kTaskBaiduUploadFile) out.push_back(std::move(t));
  }
  return out;
}

platform::Result<std::string> AnswerDrawer::DrawPNG(std::string_view digits) {
  // Records the digits under mu_ so Last() and Answer() can return them. The result is just these
  // four bytes, not a drawn image.
  std::lock_guard lock(mu_);
  last_ = std::string(digits);
  return std::string("\x89PNG", 4);
}

std::string AnswerDrawer::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void SignOnTest::SetUp() {
  using namespace std::chrono_literals;
  const auto e = broker_.endpoint();
  // The bus and the fake sign-on service share this broker endpoint.
  bus_ = tests::support::bus::ReplyBus(e, "/record/res/#", "sign-on-test");
  ASSERT_TRUE(bus_);
  auto so = tests::fakes::sso::OptionsFor(e);
  so.index_url = kIndex;
  sso_ = std::make_unique<tests::fakes::sso::FakeSSO>(so);
  // Start returns a falsy value on success.
  ASSERT_FALSE(sso_->Start());

  // A default Engine and a nonexistent upload root: these tests use only Redis through the Dao.
  dao_ = std::make_shared<dao::Dao>(tools::db::Engine(), queue_.pool(), queue_.client(),
                                    std::filesystem::path("/nonexistent"));
  // The service draws through drawer_, the same AnswerDrawer that Answer() reads, with a 300 s
  // lifetime.
  auto captcha = std::make_shared<record::system::middleware::verify_code::Service>(
      record::system::middleware::verify_code::Service::Options{
          .lifetime = 300s, .now = nullptr, .drawer = drawer_});
  helper_ =
      std::make_shared<Helper>(dao_, HelperOptions{.ftp = util::FTPPath("/nonexistent", "/ftp"),
                                                   .bus = bus_.get(),
                                                   .captcha = std::move(captcha)});
}

void SignOnTest::TearDown() {
  // Deletes the session key of each token passed to Forget; errors are ignored.
  for (const auto& t : tokens_) (void)queue_.pool()->Del(constants::GetUserToken(t));
}

protocol::SiteLoginRequest SignOnTest::Request(const std::string& user) {
  // Each call draws a new captcha, so Answer() returns this one's digits. If none was drawn, Key
  // is empty.
  auto c = helper_->VerificationCode();
  EXPECT_TRUE(c.has_value());
  return {.Username = user,
          .Password = kPassword,
          .Key = c ? c->ID : "",
          .VerifyCode = " " + Answer() + " "};
}

std::chrono::milliseconds SignOnTest::TTL(const std::string& token) {
  auto ttl = queue_.pool()->TTL(constants::GetUserToken(token));
  // Returns -1 ms when the read fails or its inner value is empty; otherwise the remaining
  // lifetime.
  return ttl && *ttl ? **ttl : std::chrono::milliseconds(-1);
}

std::vector<platform::taskqueue::TaskInfo> SignOnTest::Refreshes() {
  std::vector<platform::taskqueue::TaskInfo> out;
  for (auto& t : queue_.Tasks()) {
    // Keeps only tasks of type kTaskBasicRefreshToken.
    if (t.type == constants::kTaskBasicRefreshToken) out.push_back(std::move(t));
  }
  return out;
}

size_t SignOnTest::LoginRequests() {
  size_t n = 0;
  // Each matching topic adds its bool, 1 or 0.
  for (const auto& r : sso_->Requests()) n += r.topic.ends_with("/LoginReq");
  return n;
}

}  // namespace internal::helper::testing
