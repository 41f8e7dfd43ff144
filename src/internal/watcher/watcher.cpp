#include "internal/watcher/watcher.h"

#include <dirent.h>
#include <fcntl.h>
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

bool Limited(const Error& err) { return err.Is(platform::inotify::ErrLimit()); }

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool IsMetaName(std::string_view name) { return name.ends_with(".json"); }

// A day, a room or a recorder folder (no lesson directory's name): the
// lessons made in it must still be seen, so a meta file of its own costs it
// no watch. Unless no meta file in it could ever be stored: then its watch
// serves nothing.
bool KeepsWatch(const std::string& dir) {
  if (IsLessonDirName(std::string_view(dir).substr(dir.rfind('/') + 1))) return false;
  // The shortest meta-file path it can hold.
  return !dao::Dao::CheckCoursePaths(model::Course{.JSONPath = Join(dir, ".json")});
}

// The names of the directories of an open listing; lstat where it does not
// tell. Nothing when dir cannot be listed (gone).
std::vector<std::string> SubDirs(const std::string& dir, bool* has_meta = nullptr) {
  std::vector<std::string> out;
  auto fd = platform::file::OpenDir(dir);
  auto entries = fd ? platform::file::ListDir(fd->get(), dir) : platform::Fail(fd.error());
  if (!entries) return out;
  for (const auto& e : *entries) {
    bool is_dir = e.type == DT_DIR;
    if (e.type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(Join(dir, e.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      out.push_back(e.name);
    } else if (has_meta != nullptr && IsMetaName(e.name)) {
      *has_meta = true;
    }
  }
  return out;
}

}  // namespace

// A meta file's size and time too, so that a rewrite shows; a directory's
// birth, where the file system keeps it, since one removed and made again
// may get the same inode.
FileWatcher::Stamp FileWatcher::StampOf(const std::string& path, const struct stat& st, bool meta) {
  if (S_ISDIR(st.st_mode)) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 ||
        !(sx.stx_mask & STATX_BTIME)) {
      return {.ino = st.st_ino};
    }
    return {.ino = st.st_ino, .born = sx.stx_btime.tv_sec * 1000000000 + sx.stx_btime.tv_nsec};
  }
  if (!meta) return {.ino = st.st_ino};
  return {.ino = st.st_ino,
          .size = st.st_size,
          .mtime = st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec};
}

FileWatcher::FileWatcher(std::shared_ptr<helper::Helper> helper, Options options)
    : helper_(std::move(helper)),
      options_(std::move(options)),
      pool_(options_.max_threads, "file watcher"),
      storing_slots_(std::make_unique<platform::workerpool::Batch>(
          pool_, std::max<size_t>(1, options_.max_storing))) {}

FileWatcher::~FileWatcher() {
  Close();
  // Jobs Close left behind use this object: here they are waited for.
  while (!pool_.WaitIdle(std::chrono::minutes(1))) {
  }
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
  // A shutdown may come while the runner still starts this.
  std::lock_guard run_lock(run_mu_);
  if (watcher_ == nullptr || closed_ || loop_.joinable()) return;
  // Here and not in Init: the runner calls Run only once the pid file is locked, so a
  // second instance beside a running one catalogues nothing.
  pool_.Post([this] {
    {
      std::lock_guard lock(mu_);
      // From before the rows are read: what is stored meanwhile is known.
      reconciling_ = true;
    }
    // Read before the walk, so that the archive's directories get no watch;
    // read again after it when the database is away now.
    std::shared_ptr<std::unordered_set<std::string>> held;
    if (auto paths = helper_->dao().CoursePaths()) {
      held = std::make_shared<std::unordered_set<std::string>>(std::move(*paths));
    }
    auto found = std::make_shared<std::vector<std::string>>();
    if (auto err = addDirs(root_, Walk{.found = found.get(), .held = held.get()})) {
      log::Errorf("add dirs error: {}", err);
    }
    {
      std::lock_guard lock(mu_);
      registered_ = true;
    }
    registered_cv_.notify_all();
    reconcile(std::move(found), std::move(held), options_.retry_first);
  });
  loop_ = std::thread([this] { loop(); });
}

void FileWatcher::Close() {
  std::thread loop;
  {
    std::lock_guard run_lock(run_mu_);
    closed_ = true;
    loop.swap(loop_);
  }
  if (watcher_ != nullptr) watcher_->Close();
  if (loop.joinable()) loop.join();
  // A database that does not answer must not hold the shutdown up: a store cut short is
  // catalogued by the next start, as after a crash.
  if (!pool_.Close(false, options_.stop_wait)) {
    log::Warnf("file watcher: stores still running after {} ms are left to the next start",
               options_.stop_wait.count());
  }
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

FileWatcher::Entries FileWatcher::PathEntries() {
  std::lock_guard lock(mu_);
  return {.claims = metas_.size(),
          .stores = storing_.size() + stored_.size(),
          .watched = dirs_.size(),
          .unwatched = unwatched_.size()};
}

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
      if (!(e.mask & kNamed) && !e.IsIgnored() && (e.IsDir() || !IsMetaName(e.name))) {
        continue;
      }
      std::string dir;
      {
        std::lock_guard lock(mu_);
        // A watch taken stays here until its IN_IGNORED: the events queued
        // before it still count.
        auto it = dirs_.find(e.wd);
        if (it == dirs_.end()) continue;
        if (e.IsIgnored()) {
          auto w = wds_.find(it->second);
          if (w != wds_.end() && w->second == e.wd) wds_.erase(w);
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
      if (!IsMetaName(path)) continue;
      if (!inLesson(path)) {
        if (e.mask & (IN_CREATE | IN_MOVED_TO)) log::Warnf("invalid file name: {}", Parts(path));
        continue;
      }
      if (e.mask & (IN_MOVED_FROM | IN_DELETE)) gone(path);
      // Claimed here, in event order, so that the walk of a new directory
      // and the event of a meta file in it take the file once between them.
      // A file renamed into place is whole; one just created is being written.
      // Nothing is kept of a refused one: its next write is a new look.
      const bool writes = e.mask & (IN_MODIFY | IN_CLOSE_WRITE);
      const bool named = e.mask & kNamed;
      if ((named || writes) && claim(path, e.IsMovedTo() || e.IsCloseWrite(), !named)) {
        pool_.Post([this, path] { onEvent(path, true); });
      } else if (e.IsMovedTo()) {
        // Claimed already: a file renamed over it is read again whatever became of the
        // one it replaced.
        written(path, true, true);
      } else if (writes || e.IsCreate()) {
        written(path, e.IsCloseWrite(), false);
      }
      if (options_.on_event) options_.on_event(path);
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
    (void)addDirs(path, Walk{.ingest = true});  // its failures are logged where they happen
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
  wds_[dir] = *wd;
  forgetUnwatched(dir);
  return {};
}

Error FileWatcher::addDirs(const std::string& dir, const Walk& how) {
  Error err = watch(dir);
  if (err && !Limited(err)) {
    log::Errorf("add dir error:{}", err);
    return err;
  }
  Error listed = walk(dir, how, !err);
  warnUnwatched();
  return listed;
}

Error FileWatcher::walk(const std::string& dir, const Walk& how, bool watched) {
  // A shutdown does not wait for the walk of a large tree: the next start
  // catalogues what the rows lack.
  if (closed_) return {};
  auto fd = platform::file::OpenDir(dir);
  auto entries = fd ? platform::file::ListDir(fd->get(), dir) : platform::Fail(fd.error());
  if (!entries) {
    log::Errorf("{}", entries.error());
    return entries.error();
  }
  Listing listing;
  size_t metas = 0, held = 0;
  std::vector<std::string> subdirs;
  for (const auto& e : *entries) {
    if (closed_) return {};
    const std::string path = Join(dir, e.name);
    struct stat st {};
    bool is_dir = e.type == DT_DIR, is_file = e.type == DT_REG;
    const bool meta = IsMetaName(e.name) && inLesson(path);
    // Unwatched, every entry: a rescan tells what is new by it.
    if (e.type == DT_UNKNOWN || !watched) {
      if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
      is_dir = S_ISDIR(st.st_mode);
      is_file = S_ISREG(st.st_mode);
    }
    if (!watched) listing[e.name] = StampOf(path, st, meta && is_file);
    if (is_dir) {
      subdirs.push_back(e.name);
      // A refused watch ends no walk: the rest is still registered.
      if (auto err = watch(path); err && !Limited(err)) {
        log::Errorf("add dir: {} error: {}", path, err);
      } else {
        (void)walk(path, how, !err);  // its own failures are logged there
      }
    } else if (is_file && meta) {
      ++metas;
      if (how.held != nullptr && how.held->contains(path)) {
        ++held;
      } else if (how.found != nullptr) {
        how.found->push_back(path);
      } else if (how.ingest && claim(path, false)) {
        onCreate(path);
      }
    }
  }
  if (!watched) {
    {
      std::lock_guard lock(mu_);
      unwatched_[dir] = std::move(listing);
    }
    scheduleRescan();
  }
  // Catalogued before: nothing more is to come from it.
  if (metas > 0 && held == metas) retire(dir, &subdirs);
  return {};
}

bool FileWatcher::inLesson(const std::string& path) const {
  const std::string prefix = Join(root_, "");
  if (!path.starts_with(prefix)) return false;
  const size_t slash = path.find('/', prefix.size());
  return slash != std::string::npos && slash > prefix.size();
}

bool FileWatcher::claim(const std::string& path, bool closed, bool write_only) {
  std::lock_guard lock(mu_);
  // A write to a file whose course is being stored is that course's.
  if (write_only && storing_.contains(path)) return false;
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
  bool writer_done = false, free = false;
  {
    std::lock_guard lock(mu_);
    auto it = metas_.find(path);
    if (it == metas_.end()) return;
    Meta& m = it->second;
    if (storing_.contains(path)) {
      // Whether this is that lesson again is known once its store has ended.
      m.after_store = true;
      return;
    }
    writes = m.writes;
    renames = m.renames;
    writer_done = m.closed;
    free = m.free;
  }
  log::Debugf("create file: {}", path);
  const auto parts = record::system::tools::Split(path, "/");
  if (Error err = CheckMetaPath(parts)) {
    release(path);
    refused(path, err);
    return;
  }
  if (!free && !lookUp(path)) return;
  auto course = path2Course(parts, writer_done);
  if (options_.on_read) options_.on_read(path);
  enum class Next { kReadAgain, kWaitForWriter, kRefuse, kStore } next;
  {
    // One critical section from the test to the claim's end: an event that
    // comes meanwhile is counted before it or claims the path anew after it.
    std::lock_guard lock(mu_);
    Meta& m = metas_[path];
    const bool unfinished = !course && Unfinished(course.error());
    if (m.renames != renames || (unfinished && m.writes != writes)) {
      // Renamed over while it was read (what was read is no longer what the
      // path holds), or written to since (the next look may find it whole).
      next = Next::kReadAgain;
    } else if (unfinished && !writer_done) {
      // Its next write or close will tell.
      m.parked = true;
      next = Next::kWaitForWriter;
    } else {
      // From here on a new create, write or rename of the path is a new lesson.
      metas_.erase(path);
      next = course ? Next::kStore : Next::kRefuse;
      if (course) ++storing_[path];
    }
  }
  switch (next) {
    case Next::kReadAgain:
      onCreate(path);
      return;
    case Next::kWaitForWriter:
      return;
    case Next::kRefuse:
      refused(path, course.error());
      return;
    case Next::kStore:
      break;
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

bool FileWatcher::lookUp(const std::string& path) {
  auto held = helper_->dao().CourseAtPath(path);
  if (held && *held) {
    release(path);
    log::Infof("file watcher: {} is catalogued already, not stored again", path);
    retire(Parent(path));
    return false;
  }
  bool first = false;
  auto wait = options_.retry_first;
  {
    std::lock_guard lock(mu_);
    auto it = metas_.find(path);
    if (it == metas_.end()) return false;
    Meta& m = it->second;
    if (held) {
      m.free = true;
      return true;
    }
    // Never taken for a new lesson unseen: tried again, as a failed store is.
    first = m.lookup_wait == std::chrono::milliseconds::zero();
    if (!first) wait = m.lookup_wait;
    m.lookup_wait = std::min(wait * 2, options_.retry_max);
  }
  if (first) log::Errorf("file watcher: look-up of {} error: {}", path, held.error());
  // Through the size check: the file may be gone or growing by then.
  if (!pool_.After(wait, [this, path] { onCreate(path); })) release(path);
  return false;
}

void FileWatcher::refused(const std::string& path, const Error& err) {
  log::Warnf("parse file error:{}", err);
  if (err.Is(ErrPathRefused())) retire(Parent(path));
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
  bool waited = false;
  {
    std::lock_guard lock(mu_);
    auto it = storing_.find(path);
    if (it != storing_.end() && --it->second <= 0) storing_.erase(it);
    if (saved && reconciling_) stored_.insert(path);
    auto m = metas_.find(path);
    if (!storing_.contains(path) && m != metas_.end() && m->second.after_store) {
      m->second.after_store = false;
      waited = true;
    }
  }
  if (waited) onCreate(path);
  if (saved) retire(Parent(path));
}

bool FileWatcher::busy(const std::string& dir) const {
  const std::string prefix = dir + "/";
  auto in = [&](const auto& map) {
    for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix);
         ++it) {
      // Those of its sub-folders are lessons of their own.
      if (it->first.find('/', prefix.size()) == std::string::npos) return true;
    }
    return false;
  };
  return in(metas_) || in(storing_);
}

void FileWatcher::retire(const std::string& dir, const std::vector<std::string>* subdirs) {
  if (dir == root_ || KeepsWatch(dir)) return;
  {
    std::lock_guard lock(mu_);
    if (busy(dir) || (!wds_.contains(dir) && !unwatched_.contains(dir))) return;
  }
  const std::vector<std::string> listed = subdirs != nullptr ? *subdirs : SubDirs(dir);
  if (!unwatch(dir)) return;
  for (const auto& name : listed) retireBelow(Join(dir, name));
}

void FileWatcher::retireBelow(const std::string& dir) {
  if (closed_) return;
  bool has_meta = false;
  const std::vector<std::string> below = SubDirs(dir, &has_meta);
  if (has_meta || !unwatch(dir)) return;  // a lesson of its own, arriving or refused
  for (const auto& name : below) retireBelow(Join(dir, name));
}

bool FileWatcher::unwatch(const std::string& dir) {
  int wd = -1;
  {
    std::lock_guard lock(mu_);
    // Claimed meanwhile: its writer's next events must still be seen.
    if (busy(dir)) return false;
    if (auto it = wds_.find(dir); it != wds_.end()) {
      wd = it->second;
      wds_.erase(it);
    }
    forgetUnwatched(dir);
  }
  // dirs_ keeps wd until its IN_IGNORED, so what came before still counts.
  if (wd >= 0) (void)watcher_->Remove(wd);  // fails only once closed
  return true;
}

void FileWatcher::forgetUnwatched(const std::string& dir) { unwatched_.erase(dir); }

void FileWatcher::scheduleRescan() {
  {
    std::lock_guard lock(mu_);
    if (rescanning_ || unwatched_.empty()) return;
    rescanning_ = true;
  }
  pool_.After(options_.rescan, [this] { rescan(); });
}

void FileWatcher::rescan() {
  std::vector<std::string> dirs;
  {
    std::lock_guard lock(mu_);
    rescanning_ = false;
    for (const auto& [dir, listing] : unwatched_) dirs.push_back(dir);
  }
  for (const auto& dir : dirs) {
    if (closed_) return;
    revisit(dir);
  }
  warnUnwatched();
  scheduleRescan();
}

void FileWatcher::revisit(const std::string& dir) {
  Listing before;
  {
    std::lock_guard lock(mu_);
    auto it = unwatched_.find(dir);
    if (it == unwatched_.end()) return;
    before = it->second;
  }
  // Watched from now on, the listing below covers what came before.
  Error err = watch(dir);
  auto fd = platform::file::OpenDir(dir);
  auto entries = fd ? platform::file::ListDir(fd->get(), dir) : platform::Fail(fd.error());
  if (!entries) {
    std::lock_guard lock(mu_);
    forgetUnwatched(dir);  // gone: nothing more comes from it
    return;
  }
  Listing now;
  for (const auto& e : *entries) {
    const std::string path = Join(dir, e.name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    const bool meta = S_ISREG(st.st_mode) && IsMetaName(e.name) && inLesson(path);
    const Stamp stamp = StampOf(path, st, meta);
    now[e.name] = stamp;
    auto old = before.find(e.name);
    if (old != before.end() && old->second == stamp) continue;
    if (S_ISDIR(st.st_mode)) {
      (void)addDirs(path, Walk{.ingest = true});  // new, or made anew
    } else if (meta && claim(path, true, old != before.end() && old->second.ino == stamp.ino)) {
      onCreate(path);
    }
  }
  if (!err) return;
  std::lock_guard lock(mu_);
  // Unless its lesson was stored meanwhile.
  if (auto it = unwatched_.find(dir); it != unwatched_.end()) it->second = std::move(now);
}

void FileWatcher::warnUnwatched() {
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (unwatched_.empty() || (warned_ && now - *warned_ < options_.warn_every)) return;
    warned_ = now;
    n = unwatched_.size();
  }
  log::Warnf(
      "file watcher: {} directories of the upload tree are not watched, the watch limit is "
      "reached (raise fs.inotify.max_user_watches); they are listed every {:g} s instead",
      n, static_cast<double>(options_.rescan.count()) / 1000);
}

void FileWatcher::reconcile(std::shared_ptr<std::vector<std::string>> found,
                            std::shared_ptr<std::unordered_set<std::string>> held,
                            std::chrono::milliseconds wait) {
  if (closed_) return;
  if (held == nullptr && !found->empty()) {
    auto paths = helper_->dao().CoursePaths();
    if (!paths) {
      if (wait == options_.retry_first)
        log::Errorf("file watcher: read course paths error: {}", paths.error());
      const auto next = std::min(wait * 2, options_.retry_max);
      pool_.After(wait, [this, found, next] { reconcile(found, nullptr, next); });
      return;
    }
    held = std::make_shared<std::unordered_set<std::string>>(std::move(*paths));
  }
  size_t claimed = 0;
  for (const auto& path : *found) {
    if (held != nullptr && held->contains(path)) {
      retire(Parent(path));  // the rows came after the walk
      continue;
    }
    bool done = false;
    {
      std::lock_guard lock(mu_);
      // In flight, or stored since the rows were read.
      if (metas_.contains(path) || storing_.contains(path)) continue;
      done = stored_.contains(path);
      // Its writer, if any, is unknown: a file that ends early is reported,
      // and looked at again should it be written to after all.
      if (!done) metas_.emplace(path, Meta{.closed = true, .free = true});
    }
    if (done) {
      retire(Parent(path));  // the walk may have watched it again
      continue;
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
