// Fixtures of the Dao's tests: a Dao on the real servers, with a database of
// its own per test (both engines), the test Redis server and a task queue
// under a key prefix of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/dao/dao.h"
#include "platform/redis/redis.h"
#include "platform/taskqueue/taskqueue.h"
#include "tests/support/db/db.h"
#include "tests/support/process.h"
#include "tests/support/zone.h"

namespace internal::dao::testing {

// Pins the process's zone for its life: record numbers, the MySQL columns
// and the day bounds of the course list are local times.
using ZonePin = tests::support::ScopedZone;

// The queue and its Redis keys, removed at the end.
class Queue {
 public:
  Queue();
  ~Queue();
  std::shared_ptr<platform::redis::Pool> pool() const { return pool_; }
  std::shared_ptr<platform::taskqueue::Client> client() const { return client_; }
  // The key prefix of the queue, for a job server on it.
  const std::string& key_namespace() const { return ns_; }
  // Every task queued so far, in no particular order.
  std::vector<platform::taskqueue::TaskInfo> Tasks() const;

 private:
  std::string ns_;
  std::shared_ptr<platform::redis::Pool> pool_;
  std::shared_ptr<platform::taskqueue::Client> client_;
};

// A Dao on a fresh migrated database of GetParam()'s engine, with an upload
// root of its own.
class DaoDbTest : public tests::support::db::DbTest {
 protected:
  DaoDbTest();
  void SetUp() override;
  void TearDown() override;

  Dao& dao() { return *dao_; }
  const std::filesystem::path& ftp_root() const { return ftp_root_; }
  // COUNT(*) of a table, soft-deleted rows included, with an optional condition.
  int64_t Count(const std::string& table, const std::string& where = "");

 private:
  ZonePin zone_;
  tests::support::TempDir dir_;
  std::filesystem::path ftp_root_;
  Queue queue_;
  std::unique_ptr<Dao> dao_;
};

}  // namespace internal::dao::testing
