#include "internal/watcher/watcher.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "internal/util/ftp_path.h"
#include "internal/watcher/meta.h"
#include "platform/file/file.h"
#include "platform/inotify/inotify.h"
#include "platform/log/log.h"
#include "platform/sql/sql.h"
#include "platform/text.h"
#include "record/system/tools/split.h"

namespace internal::watcher {

namespace log = platform::log;
using platform::Error;

namespace {

// Creations and renames, in a directory that is no link (the root may be a
// link: the operator chose it); writes and closes, for meta files that end
// early; removals, to forget those.
constexpr uint32_t kRootMask =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR;
constexpr uint32_t kMask = kRootMask | IN_DONT_FOLLOW;
constexpr uint32_t kNamed = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM;

std::string Join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string Parts(const std::string& path) {
  return fmt::format("[{}]", fmt::join(record::system::tools::Split(path, "/"), " "));
}

// As the notifier library of the old server printed an event.
std::string Describe(const std::string& path, uint32_t mask) {
  std::string ops;
  auto add = [&](const char* op) { ops += ops.empty() ? op : std::string("|") + op; };
  if (mask & (IN_CREATE | IN_MOVED_TO)) add("CREATE");
  if (mask & IN_DELETE) add("REMOVE");
  if (mask & IN_MODIFY) add("WRITE");
  if (mask & IN_MOVED_FROM) add("RENAME");
  if (mask & IN_CLOSE_WRITE) add("CLOSE_WRITE");
  return platform::Quote(path) + ": " + ops;
}

Error StatError(const std::string& path, int err) {
  return Error(fmt::format("lstat {}: {}", path, platform::ErrnoText(err)));
}

bool Passing(const Error& err) { return err.Is(platform::sql::ErrTransient()); }

}  // namespace

FileWatcher::FileWatcher(std::shared_ptr<helper::Helper> helper, Options options)
    : helper_(std::move(helper)),
      options_(std::move(options)),
      pool_(options_.max_threads, "file watcher"),
      storing_slots_(std::make_unique<platform::workerpool::Batch>(
          pool_, std::max<size_t>(1, options_.max_storing))) {}

FileWatcher::~FileWatcher() {
  Close();
  // Runs what it still holds, which returns at once now.
  storing_slots_.reset();
}

bool FileWatcher::Init() {
  auto w = platform::inotify::Watcher::New();
  if (!w) log::Panicf("new watcher error: {}", w.error());
  watcher_ = std::move(*w);
  root_ = options_.root ? options_.root->string() : util::FtpPathParser().Path();
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  return true;
}

std::string FileWatcher::Name() { return "file watcher"; }

void FileWatcher::Run() {
  if (watcher_ == nullptr || loop_.joinable()) return;
  // Here and not in Init: the runner calls Run only once the pid file is locked, so a
  // second instance beside a running one catalogues nothing.
  pool_.Post([this] {
    auto found = std::make_shared<std::vector<std::string>>();
    if (auto err = addDirs(root_, false, found.get())) log::Errorf("add dirs error: {}", err);
    {
      std::lock_guard lock(mu_);
      registered_ = true;
      // From before the rows are read: what is stored meanwhile is known.
      reconciling_ = true;
    }
    registered_cv_.notify_all();
    reconcile(std::move(found), options_.retry_first);
  });
  loop_ = std::thread([this] { loop(); });
}

void FileWatcher::Close() {
  closed_ = true;
  if (watcher_ != nullptr) watcher_->Close();
  if (loop_.joinable()) loop_.join();
  pool_.Close(false);
}

bool FileWatcher::WaitRegistered(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return registered_cv_.wait_for(lock, timeout, [&] { return registered_; });
}

bool FileWatcher::WaitReconciled(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return registered_cv_.wait_for(lock, timeout, [&] { return reconciled_; });
}

bool FileWatcher::WaitIdle(std::chrono::milliseconds timeout) { return pool_.WaitIdle(timeout); }

void FileWatcher::loop() {
  for (;;) {
    auto events = watcher_->Read();
    if (!events) {
      if (events.error().Is(platform::inotify::ErrClosed())) return;
      log::Errorf("error:{}", events.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no busy loop on a bad fd
      continue;
    }
    for (const auto& e : *events) {
      if (e.IsOverflow()) {
        log::Errorf("error:{}", "inotify event queue overflowed, events were lost");
        continue;
      }
      // Writes of media files are the bulk of the events and of no interest.
      if (!(e.mask & kNamed) && !e.IsIgnored() && (e.IsDir() || !e.name.ends_with(".json"))) {
        continue;
      }
      std::string dir;
      {
        std::lock_guard lock(mu_);
        auto it = dirs_.find(e.wd);
        if (it == dirs_.end()) continue;
        if (e.IsIgnored()) {
          dirs_.erase(it);
          continue;
        }
        dir = it->second;
      }
      if (e.name.empty()) continue;
      std::string path = Join(dir, e.name);
      if (log::Enabled(log::Level::kDebug)) {
        log::Debugf("file watcher: event: {}", Describe(path, e.mask));
      }
      if (e.IsDir()) {
        if (e.mask & kNamed) pool_.Post([this, path] { onEvent(path, false); });
        continue;
      }
      if (!path.ends_with(".json")) continue;
      if (!inLesson(path)) {
        if (e.mask & (IN_CREATE | IN_MOVED_TO)) log::Warnf("invalid file name: {}", Parts(path));
        continue;
      }
      if (e.mask & (IN_MOVED_FROM | IN_DELETE)) gone(path);
      // Claimed here, in event order, so that the walk of a new directory
      // and the event of a meta file in it take the file once between them.
      // A file renamed into place is whole; one just created is being written.
      if ((e.mask & kNamed) && claim(path, e.IsMovedTo())) {
        pool_.Post([this, path] { onEvent(path, true); });
      } else if (e.IsMovedTo()) {
        // Claimed already: a file renamed over it is read again whatever became of the
        // one it replaced.
        written(path, true, true);
      } else if (e.mask & (IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE)) {
        written(path, e.IsCloseWrite(), false);
      }
    }
  }
}

void FileWatcher::onEvent(const std::string& path, bool claimed) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    log::Warnf("file watcher: stat error:{}", StatError(path, errno));
    if (claimed) release(path);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (claimed) release(path);
    (void)addDirs(path, true);  // its failures are logged where they happen
    return;
  }
  if (claimed && S_ISREG(st.st_mode)) {
    onCreate(path);
    return;
  }
  if (claimed) release(path);
}

Error FileWatcher::watch(const std::string& dir) {
  auto wd = watcher_->Add(dir, dir == root_ ? kRootMask : kMask);
  if (!wd) return wd.error();
  std::lock_guard lock(mu_);
  dirs_[*wd] = dir;
  return {};
}

Error FileWatcher::addDirs(const std::string& dir, bool ingest, std::vector<std::string>* found) {
  if (auto err = watch(dir)) {
    log::Errorf("add dir error:{}", err);
    return err;
  }
  return walk(dir, ingest, found);
}

Error FileWatcher::walk(const std::string& dir, bool ingest, std::vector<std::string>* found) {
  auto fd = platform::file::OpenDir(dir);
  auto entries = fd ? platform::file::ListDir(fd->get(), dir) : platform::Fail(fd.error());
  if (!entries) {
    log::Errorf("{}", entries.error());
    return entries.error();
  }
  for (const auto& e : *entries) {
    const std::string path = Join(dir, e.name);
    bool is_dir = e.type == DT_DIR, is_file = e.type == DT_REG;
    if (e.type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
      is_dir = S_ISDIR(st.st_mode);
      is_file = S_ISREG(st.st_mode);
    }
    if (is_dir) {
      if (auto err = watch(path)) {
        log::Errorf("add dir: {} error: {}", path, err);
        return err;
      }
      (void)walk(path, ingest, found);  // its own failures are logged there
    } else if (is_file && e.name.ends_with(".json") && inLesson(path)) {
      if (found != nullptr) {
        found->push_back(path);
      } else if (ingest && claim(path, false)) {
        onCreate(path);
      }
    }
  }
  return {};
}

bool FileWatcher::inLesson(const std::string& path) const {
  const std::string prefix = Join(root_, "");
  if (!path.starts_with(prefix)) return false;
  const size_t slash = path.find('/', prefix.size());
  return slash != std::string::npos && slash > prefix.size();
}

bool FileWatcher::claim(const std::string& path, bool closed) {
  std::lock_guard lock(mu_);
  return metas_.emplace(path, Meta{.closed = closed}).second;
}

void FileWatcher::release(const std::string& path) {
  std::lock_guard lock(mu_);
  metas_.erase(path);
}

void FileWatcher::written(const std::string& path, bool close, bool renamed) {
  {
    std::lock_guard lock(mu_);
    auto it = metas_.find(path);
    if (it == metas_.end()) return;
    ++it->second.writes;
    if (renamed) ++it->second.renames;
    it->second.closed = close;
    if (!it->second.parked) return;
    it->second.parked = false;
  }
  onCreate(path);
}

void FileWatcher::gone(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = metas_.find(path);
  if (it != metas_.end() && it->second.parked) metas_.erase(it);
}

void FileWatcher::onCreate(const std::string& path) {
  pool_.After(options_.settle, [this, path] { settle(path, std::nullopt); });
}

void FileWatcher::settle(const std::string& path, std::optional<int64_t> first) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Error err(fmt::format("stat {}: {}", path, platform::ErrnoText(errno)));
    if (first) {
      log::Infof("stat file2 error: {}", err);
    } else {
      log::Infof("stat file1 error: {}", err);
    }
    log::Errorf("on create error:{}", err);
    release(path);
    return;
  }
  const int64_t size = st.st_size;
  if (!first || *first != size) {
    std::optional<int64_t> next = first ? std::nullopt : std::optional<int64_t>(size);
    pool_.After(options_.settle, [this, path, next] { settle(path, next); });
    return;
  }
  storing_slots_->Add([this, path] { ingest(path); });
}

void FileWatcher::ingest(const std::string& path) {
  if (closed_) return;
  uint64_t writes = 0, renames = 0;
  bool writer_done = false;
  {
    std::lock_guard lock(mu_);
    const Meta& m = metas_[path];
    writes = m.writes;
    renames = m.renames;
    writer_done = m.closed;
  }
  log::Debugf("create file: {}", path);
  auto course = path2Course(record::system::tools::Split(path, "/"), writer_done);
  bool replaced = false;
  {
    std::lock_guard lock(mu_);
    replaced = metas_[path].renames != renames;
  }
  if (replaced) {
    // Renamed over while it was read: what was read is no longer what the path holds.
    onCreate(path);
    return;
  }
  if (!course && Unfinished(course.error())) {
    bool again = false;
    {
      std::lock_guard lock(mu_);
      Meta& m = metas_[path];
      // Written to since it was read: the next look may find it whole.
      again = m.writes != writes;
      m.parked = !again;
    }
    if (again) {
      onCreate(path);
    } else if (writer_done) {
      log::Warnf("parse file error:{}", course.error());
    }
    return;
  }
  // From here on a new create or rename of the path is a new lesson.
  {
    std::lock_guard lock(mu_);
    metas_.erase(path);
    if (course) ++storing_[path];
  }
  if (!course) {
    log::Warnf("parse file error:{}", course.error());
    return;
  }
  auto space = helper_->GetSpaceByDeviceID(course->DeviceID);
  if (space) {
    course->SpaceName = *space;
  } else {
    log::Errorf("get space error:{}", space.error());
  }
  store(std::make_shared<Retry>(Retry{.course = std::move(*course),
                                      .path = path,
                                      .wait = options_.retry_first,
                                      .space_known = space || !Passing(space.error())}));
}

void FileWatcher::store(std::shared_ptr<Retry> r) {
  Error err = helper_->SaveCourse("", r->course);
  if (!err) {
    if (r->attempts > 1) {
      log::Infof("file watcher: course of {} stored at attempt {}", r->path, r->attempts);
    }
    stored(r->path, true);
    return;
  }
  if (r->attempts == 1 || !Passing(err)) log::Errorf("save course error:{}", err);
  if (!Passing(err)) {
    stored(r->path, false);
    return;
  }
  later(std::move(r));
}

void FileWatcher::retry(std::shared_ptr<Retry> r) {
  if (closed_) return;
  struct stat st {};
  if (::lstat(r->path.c_str(), &st) != 0 && errno == ENOENT) {
    log::Warnf("file watcher: {} is gone, its course is not stored", r->path);
    stored(r->path, false);
    return;
  }
  // A commit whose answer was lost may have gone through.
  auto saved = helper_->dao().CourseSaved(r->course.SN);
  if (saved && *saved) {
    stored(r->path, true);
    return;
  }
  if (saved && !r->space_known) {
    auto space = helper_->GetSpaceByDeviceID(r->course.DeviceID);
    if (space) r->course.SpaceName = *space;
    r->space_known = space || !Passing(space.error());
  }
  if (!saved) {
    later(std::move(r));  // still out of reach
    return;
  }
  store(std::move(r));
}

void FileWatcher::later(std::shared_ptr<Retry> r) {
  const auto wait = r->wait;
  r->wait = std::min(r->wait * 2, options_.retry_max);
  ++r->attempts;
  if (!pool_.After(wait, [this, r] { storing_slots_->Add([this, r] { retry(r); }); })) {
    stored(r->path, false);
  }
}

void FileWatcher::stored(const std::string& path, bool saved) {
  std::lock_guard lock(mu_);
  auto it = storing_.find(path);
  if (it != storing_.end() && --it->second <= 0) storing_.erase(it);
  if (saved && reconciling_) stored_.insert(path);
}

void FileWatcher::reconcile(std::shared_ptr<std::vector<std::string>> found,
                            std::chrono::milliseconds wait) {
  if (closed_) return;
  std::unordered_set<std::string> held;
  if (!found->empty()) {
    auto paths = helper_->dao().CoursePaths();
    if (!paths) {
      if (wait == options_.retry_first)
        log::Errorf("file watcher: read course paths error: {}", paths.error());
      const auto next = std::min(wait * 2, options_.retry_max);
      pool_.After(wait, [this, found, next] { reconcile(found, next); });
      return;
    }
    held = std::move(*paths);
  }
  size_t claimed = 0;
  for (const auto& path : *found) {
    if (held.contains(path)) continue;
    {
      std::lock_guard lock(mu_);
      // In flight, or stored since the rows were read.
      if (metas_.contains(path) || storing_.contains(path) || stored_.contains(path)) continue;
      // Its writer, if any, is unknown: a file that ends early is reported,
      // and looked at again should it be written to after all.
      metas_.emplace(path, Meta{.closed = true});
    }
    ++claimed;
    onCreate(path);
  }
  if (claimed > 0) log::Infof("file watcher: {} meta files not catalogued yet", claimed);
  {
    std::lock_guard lock(mu_);
    reconciling_ = false;
    stored_.clear();
    reconciled_ = true;
  }
  registered_cv_.notify_all();
}

}  // namespace internal::watcher
