/*
 * Builds the Dao test fixtures. A Queue owns a Redis pool and a task-queue client under a unique
 * key prefix, and it deletes every key under that prefix when it is destroyed. DaoDbTest builds a
 * Dao over the per-test database, its own Queue and an upload directory inside a temporary
 * directory. The base SetUp must run before the Dao is built from its engine.
 */
#include "internal/dao/dao_testing.h"

#include "platform/redis/testing.h"
#include "platform/taskqueue/internal.h"

namespace internal::dao::testing {

namespace rt = platform::redis::testing;

Queue::Queue()
    : ns_(rt::UniquePrefix("dao")),
      pool_(std::make_shared<platform::redis::Pool>(rt::ServerOptions())),
      client_(std::make_shared<platform::taskqueue::Client>(pool_, ns_)) {}

// The destructor body runs before the members are destroyed, so the pool is still live for the
// deletion.
Queue::~Queue() { rt::DeleteKeys(*pool_, ns_); }

std::vector<platform::taskqueue::TaskInfo> Queue::Tasks() const {
  const std::string prefix = platform::taskqueue::internal::Keys(ns_).TaskPrefix();
  std::vector<platform::taskqueue::TaskInfo> out;
  std::string cursor = "0";
  do {
    // Each SCAN reply holds two elements, the next cursor and a batch of keys. A cursor of "0"
    // ends the walk.
    auto r = pool_->Do({"SCAN", cursor, "MATCH", prefix + "*", "COUNT", "1000"});
    if (!r || r->elements.size() != 2) {
      ADD_FAILURE() << "scan the queue's tasks";
      return out;
    }
    cursor = r->elements[0].str;
    for (const auto& key : r->elements[1].elements) {
      // The task id is the key with the queue's task prefix cut off.
      auto info = client_->GetTaskInfo(key.str.substr(prefix.size()));
      if (info) {
        out.push_back(*info);
      } else {
        ADD_FAILURE() << info.error().Message();
      }
    }
  } while (cursor != "0");
  return out;
}

// Asia/Shanghai: eight hours off UTC, so a day bound read in UTC shows.
DaoDbTest::DaoDbTest() : zone_("Asia/Shanghai"), dir_("dao_ftp_") {}

void DaoDbTest::SetUp() {
  DbTest::SetUp();
  ftp_root_ = dir_.path() / "ftp";
  std::filesystem::create_directories(ftp_root_);
  dao_ = std::make_unique<Dao>(engine(), queue_.pool(), queue_.client(), ftp_root_);
}

void DaoDbTest::TearDown() {
  // The Dao is dropped before the base fixture tears down the database it was built on.
  dao_.reset();
  DbTest::TearDown();
}

int64_t DaoDbTest::Count(const std::string& table, const std::string& where) {
  int64_t n = -1;
  std::string q = "SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where);
  if (auto err = engine().First(q, {}, {&n})) ADD_FAILURE() << q << ": " << err.Message();
  return n;
}

}  // namespace internal::dao::testing
