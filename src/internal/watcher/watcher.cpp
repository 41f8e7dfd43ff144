#include "internal/watcher/watcher.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/helper/helper.h"
#include "internal/model/model.h"
#include "internal/util/ftp_path.h"
#include "internal/watcher/meta.h"
#include "platform/inotify/inotify.h"
#include "platform/log/log.h"
#include "platform/text.h"
#include "record/system/tools/split.h"

namespace internal::watcher {

namespace log = platform::log;
using platform::Error;

// Jobs run on threads made when every one is busy, up to a cap; delayed jobs
// wait in one timer list, so a file whose size is settling holds no thread.
class Executor {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Executor(size_t max_threads) : max_(std::max<size_t>(1, max_threads)) {
    timer_ = std::thread([this] { timerLoop(); });
  }
  ~Executor() { Close(); }

  void Post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    postLocked(std::move(job));
  }

  void After(Clock::duration delay, std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    delayed_.emplace(Clock::now() + delay, std::move(job));
    timer_cv_.notify_one();
  }

  // Drops the jobs not started, waits for the running ones, ends the threads.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      queue_.clear();
      delayed_.clear();
    }
    work_cv_.notify_all();
    timer_cv_.notify_all();
    timer_.join();
    for (auto& t : workers_) t.join();
  }

  bool WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return idle_cv_.wait_for(lock, timeout, [&] { return idleLocked(); });
  }

 private:
  bool idleLocked() const { return queue_.empty() && delayed_.empty() && running_ == 0; }

  void postLocked(std::function<void()> job) {
    if (closed_) return;
    queue_.push_back(std::move(job));
    if (queue_.size() > waiting_ && workers_.size() < max_) {
      try {
        workers_.emplace_back([this] { work(); });
        return;
      } catch (const std::system_error& e) {
        // The workers there are will get to the job.
        log::Errorf("error:{}", e.what());
      }
    }
    work_cv_.notify_one();
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++waiting_;
      work_cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      --waiting_;
      if (closed_) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      --running_;
      if (idleLocked()) idle_cv_.notify_all();
    }
  }

  void timerLoop() {
    std::unique_lock lock(mu_);
    while (!closed_) {
      if (delayed_.empty()) {
        timer_cv_.wait(lock);
        continue;
      }
      auto first = delayed_.begin();
      if (first->first > Clock::now()) {
        timer_cv_.wait_until(lock, first->first);
        continue;
      }
      auto job = std::move(first->second);
      delayed_.erase(first);
      postLocked(std::move(job));
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable work_cv_, timer_cv_, idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::multimap<Clock::time_point, std::function<void()>> delayed_;
  std::vector<std::thread> workers_;
  size_t waiting_ = 0;  // workers waiting for a job
  size_t running_ = 0;  // jobs running
  bool closed_ = false;
  std::thread timer_;
};

namespace {

// Creations and renames, in a directory that is no link. The root may be
// a link: the operator chose it.
constexpr uint32_t kRootMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR;
constexpr uint32_t kMask = kRootMask | IN_DONT_FOLLOW;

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
  if (mask & IN_MOVED_FROM) add("RENAME");
  return platform::Quote(path) + ": " + ops;
}

Error StatError(const std::string& path, int err) {
  return Error(fmt::format("lstat {}: {}", path, platform::ErrnoText(err)));
}

}  // namespace

FileWatcher::FileWatcher(std::shared_ptr<helper::Helper> helper, Options options)
    : helper_(std::move(helper)),
      options_(std::move(options)),
      pool_(std::make_unique<Executor>(options_.max_threads)) {}

FileWatcher::~FileWatcher() { Close(); }

bool FileWatcher::Init() {
  auto w = platform::inotify::Watcher::New();
  if (!w) log::Panicf("new watcher error: {}", w.error());
  watcher_ = std::move(*w);
  root_ = options_.root ? options_.root->string() : util::FtpPathParser().Path();
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  pool_->Post([this] {
    if (auto err = addDirs(root_)) log::Errorf("add dirs error: {}", err);
    {
      std::lock_guard lock(mu_);
      registered_ = true;
    }
    registered_cv_.notify_all();
  });
  return true;
}

std::string FileWatcher::Name() { return "file watcher"; }

void FileWatcher::Run() {
  if (watcher_ == nullptr || loop_.joinable()) return;
  loop_ = std::thread([this] { loop(); });
}

void FileWatcher::Close() {
  if (watcher_ != nullptr) watcher_->Close();
  if (loop_.joinable()) loop_.join();
  pool_->Close();
}

bool FileWatcher::WaitRegistered(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return registered_cv_.wait_for(lock, timeout, [&] { return registered_; });
}

bool FileWatcher::WaitIdle(std::chrono::milliseconds timeout) { return pool_->WaitIdle(timeout); }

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
      if (!(e.mask & (IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM))) continue;
      if (e.IsDir()) {
        pool_->Post([this, path] { onEvent(path, false); });
        continue;
      }
      if (!path.ends_with(".json")) continue;
      // Claimed here, in event order, so that the walk of a new directory
      // and the event of a meta file in it take the file once between them.
      if (!inLesson(path)) {
        log::Warnf("invalid file name: {}", Parts(path));
        continue;
      }
      if (!claim(path)) continue;
      pool_->Post([this, path] { onEvent(path, true); });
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
    addDirs(path, true);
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

Error FileWatcher::addDirs(const std::string& dir, bool ingest) {
  if (auto err = watch(dir)) {
    log::Errorf("add dir error:{}", err);
    return err;
  }
  return walk(dir, ingest);
}

Error FileWatcher::walk(const std::string& dir, bool ingest) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    Error err(fmt::format("open {}: {}", dir, platform::ErrnoText(errno)));
    log::Errorf("{}", err);
    return err;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    const std::string path = Join(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      if (auto err = watch(path)) {
        log::Errorf("add dir: {} error: {}", path, err);
        return err;
      }
      walk(path, ingest);
    } else if (ingest && S_ISREG(st.st_mode) && name.ends_with(".json") && inLesson(path) &&
               claim(path)) {
      onCreate(path);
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

bool FileWatcher::claim(const std::string& path) {
  std::lock_guard lock(mu_);
  return waiting_.insert(path).second;
}

void FileWatcher::release(const std::string& path) {
  std::lock_guard lock(mu_);
  waiting_.erase(path);
}

void FileWatcher::onCreate(const std::string& path) {
  pool_->After(options_.settle, [this, path] { settle(path, std::nullopt); });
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
    pool_->After(options_.settle, [this, path, next] { settle(path, next); });
    return;
  }
  ingest(path);
}

void FileWatcher::ingest(const std::string& path) {
  // From here on a new event for the path is a new lesson.
  release(path);
  log::Debugf("create file: {}", path);
  auto course = path2Course(record::system::tools::Split(path, "/"));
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
  if (auto err = helper_->SaveCourse("", *course)) log::Errorf("save course error:{}", err);
}

}  // namespace internal::watcher
