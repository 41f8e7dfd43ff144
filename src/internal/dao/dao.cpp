/*
 * Builds the one process-wide Dao and hands it out. The constructor fills in the default upload
 * root and clock when none are given. newDao creates the SQL engine, which is given scheduleDaily
 * to run its daily dump, then the Redis client and a task queue on that same client. InitDao runs
 * newDao once and stores the result under a mutex, and GetDao reads it under that mutex.
 */
#include "internal/dao/dao.h"

#include <functional>
#include <mutex>
#include <utility>

#include "internal/dao/rows.h"
#include "internal/util/ftp_path.h"
#include "platform/cron/cron.h"
#include "platform/log/log.h"
#include "record/system/utils/log/log.h"

namespace internal::dao {

using platform::Error;

Dao::Dao(tools::db::Engine db, std::shared_ptr<tools::db::RedisClient> rdb,
         std::shared_ptr<platform::taskqueue::Client> queue,
         std::optional<std::filesystem::path> ftp_root, std::function<model::Time()> now)
    : db_(std::move(db)),
      rdb_(std::move(rdb)),
      queue_(std::move(queue)),
      ftp_root_(ftp_root ? std::move(*ftp_root)
                         : std::filesystem::path(util::FtpPathParser().Path())),
      now_(now ? std::move(now) : std::function<model::Time()>(rows::Now)) {}

Error Dao::Close() { return db_.Close(); }

std::string Dao::BackupPath() const {
  // When no backup path is known, an empty string is returned.
  auto latest = db_.LatestBackupPath();
  return latest ? *latest : std::string();
}

namespace {

// The daily dump's scheduler lives, like the Dao, until the process ends.
void scheduleDaily(std::function<void()> job) {
  // Allocated once and never freed, so the scheduler outlives every job it runs. Later calls add
  // their jobs to this same scheduler.
  static auto* const scheduler = new platform::cron::Scheduler();
  // When adding the job fails, the error is logged and the scheduler is not started.
  if (auto added = scheduler->AddFunc("@daily", std::move(job)); !added) {
    record::system::utils::log::Errorf("schedule backup error: {}", added.error());
    return;
  }
  scheduler->Start();
}

std::shared_ptr<Dao> newDao(std::string_view db_key, std::string_view redis_key,
                            std::string_view queue_namespace) {
  auto db = tools::db::NewEngine(db_key, platform::config::Global(), scheduleDaily);
  if (!db) platform::log::Panicf("new db client error: {}", db.error());
  auto rdb = tools::db::NewRedisClient(redis_key);
  if (!rdb) platform::log::Panicf("new redis client error: {}", rdb.error());
  // The queue shares the pool: same address (after its defaults), password
  // and database.
  auto queue = std::make_shared<platform::taskqueue::Client>(*rdb, std::string(queue_namespace));
  // Panicf ends the process, so the dereferences here only run after both clients were built.
  return std::make_shared<Dao>(std::move(*db), std::move(*rdb), std::move(queue));
}

struct Global {
  std::once_flag once;
  std::mutex mu;  // guards dao
  std::shared_ptr<Dao> dao;
};

Global& global() {
  // Never freed, so the global stays valid during static destruction.
  static auto* const g = new Global();
  return *g;
}

}  // namespace

void InitDao(std::string_view db_key, std::string_view redis_key,
             std::string_view queue_namespace) {
  Global& g = global();
  std::call_once(g.once, [&] {
    auto dao = newDao(db_key, redis_key, queue_namespace);
    // The lock is taken only for the assignment, so GetDao is not blocked while the clients are
    // built.
    std::lock_guard lock(g.mu);
    g.dao = std::move(dao);
  });
}

std::shared_ptr<Dao> GetDao() {
  Global& g = global();
  std::lock_guard lock(g.mu);
  // Returns nullptr until InitDao's lambda has stored the Dao.
  return g.dao;
}

}  // namespace internal::dao
