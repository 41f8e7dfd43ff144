// Fixtures of the Helper's tests and of the web routes over it: a Helper on
// a fresh database of each engine, the test Redis, a recorder registry of its
// own and an upload tree of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/lib/mqtt/mqtt.h"
#include "internal/dao/dao.h"
#include "internal/dao/dao_testing.h"
#include "internal/helper/helper.h"
#include "platform/config/config.h"
#include "platform/taskqueue/taskqueue.h"
#include "record/system/middleware/verify_code/verify_code.h"
#include "tests/fakes/fake_recorder.h"
#include "tests/fakes/netdisk/fake_netdisk.h"
#include "tests/fakes/sso/fake_sso.h"
#include "tests/support/db/db.h"
#include "tests/support/mqtt/mqtt.h"
#include "tests/support/process.h"
#include "tools/recorddevice/mapper.h"

namespace internal::helper::testing {

// The login every fake recorder of these tests accepts (typed, not hashed).
inline constexpr const char* kUser = "admin";
inline constexpr const char* kPassword = "secret";

// A recorder that takes the test login and answers the calls the device
// operations make: status recordStatus, everything else success.
std::unique_ptr<tests::fakes::FakeRecorder> LiveRecorder(int record_status = 1);

// "127.0.0.1:PORT" where nothing listens.
std::string DeadAddress();

class HelperDbTest : public tests::support::db::DbTest {
 protected:
  HelperDbTest();
  void SetUp() override;
  void TearDown() override;

  // Called before the Helper is built: a suite adds what its operations need.
  virtual void Configure(HelperOptions&) {}

  std::shared_ptr<dao::Dao> dao() const { return dao_; }
  std::shared_ptr<Helper> helper() const { return helper_; }
  tools::recorddevice::Mapper& mapper() { return mapper_; }
  const dao::testing::Queue& queue() const { return queue_; }
  std::shared_ptr<platform::redis::Pool> redis() const { return queue_.pool(); }
  // The upload tree ("ftp.path"); it is served under "/ftp".
  const std::filesystem::path& ftp_root() const { return ftp_root_; }
  const std::filesystem::path& scratch() const { return dir_.path(); }
  // "project.uploadPath" of the Helper's configuration.
  std::filesystem::path upload_root() const { return dir_.path() / "upload"; }
  // Replaces the Helper's configuration file with upload_root() and these lines (an
  // "ftp_server" section, say) and reads it.
  void WriteConfig(const std::string& yaml);

  // Stores a device row with the test login (hashed) unless told otherwise;
  // returns its id.
  int64_t AddDevice(const std::string& ip, const std::string& device_id,
                    const std::string& name = "", bool with_login = true,
                    const std::string& position = "");
  model::Device Device(int64_t id);

 private:
  dao::testing::ZonePin zone_;
  tests::support::TempDir dir_;
  std::filesystem::path ftp_root_;
  dao::testing::Queue queue_;
  int64_t first_id_ = 0;
  tools::recorddevice::Mapper mapper_;
  platform::config::Loader config_;
  std::shared_ptr<dao::Dao> dao_;
  std::shared_ptr<Helper> helper_;
};

// A Helper whose netdisk is the fake one, with share jobs that tick every 20 ms (renewals
// every 200 ms), and lessons of its own below the upload tree. Users and course numbers are
// drawn at random: share keys live in the one test Redis.
class NetdiskDbTest : public HelperDbTest {
 protected:
  void Configure(HelperOptions& options) override;
  void TearDown() override;

  tests::fakes::netdisk::FakeNetdisk& netdisk() { return netdisk_; }
  std::shared_ptr<tools::netdisk::NetdiskClient> client() const { return client_; }
  // A user id of its own, whose keys are removed at the end.
  int64_t NewUser();
  // Binds the user's account on the fake; its access token.
  std::string Bind(int64_t user);
  // A catalogued lesson of teacher_sn in a folder of its own below the upload tree, with one
  // media per (file name, size); random bytes.
  model::Course AddCourse(const std::string& teacher_sn,
                          const std::vector<std::pair<std::string, uint64_t>>& files);
  // The share record's key of the course and user, removed at the end.
  std::string ShareKey(const std::string& sn, int64_t user);
  std::vector<platform::taskqueue::TaskInfo> UploadTasks() const;

 private:
  tests::fakes::netdisk::FakeNetdisk netdisk_;
  std::shared_ptr<tools::netdisk::NetdiskClient> client_;
  std::vector<std::string> keys_;
};

// Remembers the captcha answer it drew, so a test can type it.
class AnswerDrawer : public record::system::middleware::verify_code::Drawer {
 public:
  platform::Result<std::string> DrawPNG(std::string_view digits) override;
  std::string Last() const;

 private:
  mutable std::mutex mu_;  // guards last_
  std::string last_;
};

// A Helper for logins: the bus on a broker of the test's own with the fake
// sign-on service answering every request, sessions and queued refreshes in
// the test Redis (no SQL database), and a captcha whose answers are known.
class SignOnTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "pw-Secret-42";
  static constexpr const char* kIndex = "http://sso.example/index";

  void SetUp() override;
  void TearDown() override;

  // A login request with a fresh captcha, typed right with blanks around.
  protocol::SiteLoginRequest Request(const std::string& user);
  // The answer of the last captcha handed out.
  std::string Answer() const { return drawer_->Last(); }
  // The session's lifetime; -1 ms when it is gone.
  std::chrono::milliseconds TTL(const std::string& token);
  std::vector<platform::taskqueue::TaskInfo> Refreshes();
  // Logins the sign-on service has been asked for.
  size_t LoginRequests();
  // Removes the session at the end.
  void Forget(const std::string& token) { tokens_.push_back(token); }

  std::shared_ptr<dao::Dao> dao() const { return dao_; }
  std::shared_ptr<Helper> helper() const { return helper_; }
  std::shared_ptr<platform::redis::Pool> redis() const { return queue_.pool(); }
  tests::fakes::sso::FakeSSO& sso() { return *sso_; }

 private:
  tests::support::mqtt::Broker broker_;
  std::unique_ptr<adapter::lib::mqtt::Bus> bus_;
  std::unique_ptr<tests::fakes::sso::FakeSSO> sso_;
  dao::testing::Queue queue_;
  std::shared_ptr<dao::Dao> dao_;
  std::shared_ptr<AnswerDrawer> drawer_ = std::make_shared<AnswerDrawer>();
  std::shared_ptr<Helper> helper_;
  std::vector<std::string> tokens_;
};

}  // namespace internal::helper::testing
