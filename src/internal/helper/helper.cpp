/*
 * Builds the Helper, filling each option left unset with the process-wide object or a default, and
 * gives accessors that fall back the same way. detach runs work on the pool and counts it in
 * Background until it ends. WaitBackground, which the destructor calls, blocks until that count
 * reaches zero. The store operations at the end pass straight to the Dao; only GetUserByToken also
 * parses the stored JSON.
 */
#include "internal/helper/helper.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "internal/dao/dao.h"
#include "platform/config/config.h"
#include "platform/log/log.h"
#include "tools/recorddevice/mapper.h"
#include "tools/sync/sync_map.h"

namespace internal::helper {

// running counts the work that detach has started and not yet finished; idle is notified when the
// count drops to zero.
struct Helper::Background {
  std::mutex mu;  // guards running
  std::condition_variable idle;
  int running = 0;
};

// Probe and row counts are raised to at least 1, and share_tick to at least 1 ms; for example,
// status_probes 0 becomes 1.
Helper::Helper(std::shared_ptr<dao::Dao> dao, HelperOptions options)
    : dao_(std::move(dao)),
      pool_(options.pool ? std::move(options.pool)
                         : std::make_shared<platform::workerpool::Pool>(kFanOutThreads, "helper")),
      status_probes_(std::max<size_t>(1, options.status_probes)),
      status_rows_(std::max<int64_t>(1, options.status_rows)),
      mapper_(options.mapper),
      ftp_(options.ftp ? *options.ftp : util::FtpPathParser()),
      bus_(options.bus),
      captcha_(std::move(options.captcha)),
      config_(options.config),
      now_(std::move(options.now)),
      runner_(options.runner),
      netdisk_(std::move(options.netdisk)),
      share_tick_(
          std::max<std::chrono::milliseconds>(std::chrono::milliseconds(1), options.share_tick)),
      share_lease_(options.share_lease),
      background_(std::make_unique<Background>()),
      misaddressed_(std::make_unique<tools::sync::SyncMap<std::string>>()) {}

// Waiting here means no detached work touches background_ or other members after they are
// destroyed.
Helper::~Helper() { WaitBackground(); }

tools::recorddevice::Mapper& Helper::mapper() const {
  return mapper_ != nullptr ? *mapper_ : tools::recorddevice::GetMapper();
}

const platform::config::Loader& Helper::config() const {
  return config_ != nullptr ? *config_ : platform::config::Global();
}

std::chrono::system_clock::time_point Helper::now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

// Returns at a moment when the count is zero; work detached after that is not waited for.
void Helper::WaitBackground() {
  std::unique_lock lock(background_->mu);
  background_->idle.wait(lock, [&] { return background_->running == 0; });
}

void Helper::detach(std::function<void()> work) {
  {
    std::lock_guard lock(background_->mu);
    // The count rises before the work is posted, so a WaitBackground called right after detach
    // returns still waits for it.
    ++background_->running;
  }
  auto run = [this, work = std::move(work)]() mutable {
    // Nobody waits for this work's result: a panic here is only logged.
    try {
      work();
    } catch (const std::exception& e) {
      platform::log::Errorf("background task failed: {}", e.what());
    }
    // Nothing of the work may outlive the count: the Helper may go next.
    work = nullptr;
    std::lock_guard lock(background_->mu);
    if (--background_->running == 0) background_->idle.notify_all();
  };
  // A pool closed under us: the caller does the work itself.
  auto shared = std::make_shared<decltype(run)>(std::move(run));
  if (!pool_->Post([shared] { (*shared)(); })) (*shared)();
}

platform::Error Helper::SaveLog(const model::AuditLog& log) { return dao_->SaveLog(log); }

platform::Error Helper::SaveCourse(std::string_view record_sn, model::Course& course) {
  return dao_->SaveCourse(record_sn, course);
}

platform::Result<std::string> Helper::SaveRecord(std::string_view teacher_sn,
                                                 std::string_view teacher_name,
                                                 std::string_view course_name,
                                                 std::string_view space_name, int64_t space_id) {
  return dao_->CreateRecord(teacher_sn, teacher_name, course_name, space_name, space_id);
}

// The store holds the user as JSON text; a read or parse failure is returned as the error.
platform::Result<protocol::SiteLoginResponseUser> Helper::GetUserByToken(std::string_view token) {
  auto text = dao_->GetUserByToken(token);
  if (!text) return platform::Fail(text.error());
  protocol::SiteLoginResponseUser user;
  if (platform::Error err = protocol::FromJSON(*text, &user)) return platform::Fail(err);
  return user;
}

platform::Error Helper::AddTokenExpiredTime(std::string_view token) {
  return dao_->AddTokenExpiredTime(token);
}

}  // namespace internal::helper
