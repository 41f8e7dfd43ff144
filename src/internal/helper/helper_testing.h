// Fixtures of the Helper's tests and of the web routes over it: a Helper on
// a fresh database of each engine, the test Redis, a recorder registry of its
// own and an upload tree of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/dao/dao.h"
#include "internal/dao/dao_testing.h"
#include "internal/helper/helper.h"
#include "tests/fakes/fake_recorder.h"
#include "tests/support/db/db.h"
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

  std::shared_ptr<dao::Dao> dao() const { return dao_; }
  std::shared_ptr<Helper> helper() const { return helper_; }
  tools::recorddevice::Mapper& mapper() { return mapper_; }
  std::shared_ptr<platform::redis::Pool> redis() const { return queue_.pool(); }
  // The upload tree ("ftp.path"); it is served under "/ftp".
  const std::filesystem::path& ftp_root() const { return ftp_root_; }
  const std::filesystem::path& scratch() const { return dir_.path(); }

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
  std::shared_ptr<dao::Dao> dao_;
  std::shared_ptr<Helper> helper_;
};

}  // namespace internal::helper::testing
