// FileWatcher: the service (id 4) that catalogues the lessons recorders
// upload by FTP into the upload tree.
//
// Every directory of the tree is watched. When a meta file ("*.json")
// appears (created, or renamed into place) in a lesson directory strictly
// below the root, the service waits until its size holds still over one
// settle interval, reads it and stores the lesson's Course with its Media
// through the Helper. Meta files that lie in the tree at start stay
// uncatalogued; those already in a directory that appears later are taken,
// since a recorder may write them before the new directory's watch exists.
// One meta file waiting for its size to settle counts once, however many
// events name it; once read, a new event is a new lesson. Nothing is retried.
//
// Waits hold no thread; registrations and ingests run on a small pool of
// threads of the service's own.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/error.h"
#include "record/system/app/service.h"

namespace platform::inotify {
class Watcher;
}
namespace internal::helper {
class Helper;
}

namespace internal::watcher {

class Executor;

struct FileWatcherOptions {
  // The upload tree; unset, "ftp.path" as util::FtpPathParser() read it.
  std::optional<std::filesystem::path> root = std::nullopt;
  // One pass of the size check reads the size after one interval and again
  // after another; the sizes must agree.
  std::chrono::milliseconds settle{1000};
  // Most registrations and ingests at once.
  size_t max_threads = 32;
};

class FileWatcher : public record::system::app::Service {
 public:
  using Options = FileWatcherOptions;

  // helper stores the courses and looks up their spaces; it must be set.
  explicit FileWatcher(std::shared_ptr<helper::Helper> helper, Options options = {});
  // Close, then waits for the work in flight.
  ~FileWatcher() override;
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Creates the notifier and starts registering the tree in the background;
  // true. A notifier that cannot be made panics ("new watcher error: %v").
  bool Init() override;
  // "file watcher".
  std::string Name() override;
  // Starts the event loop in a thread of its own and returns.
  void Run() override;

  // The rest of the service's identity; the runner calls none of these.
  std::string Type() const { return "file-watcher"; }
  std::string Address() const { return ""; }
  void Handle(std::string_view, const std::any&) {}
  platform::Error Stop() { return {}; }
  bool IsStopped() const { return false; }
  // Closes the notifier, which ends the event loop; waits and ingests not
  // started are dropped.
  void Close();

  // Tests and benchmarks: until the start-up registration is done; false at
  // the time-out.
  bool WaitRegistered(std::chrono::milliseconds timeout);
  // Until no registration, wait or ingest is in flight (events the loop has
  // not read yet are not seen); false at the time-out.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  // Registers dir and every directory below it; the error of dir's own
  // watch or listing, or of the first sub-directory that cannot be watched
  // (the walk ends there). ingest: take the meta files found on the way.
  platform::Error addDirs(const std::string& dir, bool ingest = false);
  // Ingests a claimed meta file once its size has settled; every failure
  // is logged, none retried.
  void onCreate(const std::string& path);
  void loop();
  platform::Error watch(const std::string& dir);
  platform::Error walk(const std::string& dir, bool ingest);
  // An event's entry: a directory is registered, a claimed meta file waits.
  void onEvent(const std::string& path, bool claimed);
  // True when path was not waiting yet; it waits from now on.
  bool claim(const std::string& path);
  void release(const std::string& path);
  // One read of the size check; first is the pass's first size once read.
  void settle(const std::string& path, std::optional<int64_t> first);
  void ingest(const std::string& path);
  // Meta files must lie in a lesson directory strictly below the root.
  bool inLesson(const std::string& path) const;

  std::shared_ptr<helper::Helper> helper_;
  Options options_;
  std::string root_;
  std::unique_ptr<platform::inotify::Watcher> watcher_;

  std::mutex mu_;
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> directory
  std::unordered_set<std::string> waiting_;    // meta files in their size check
  bool registered_ = false;
  std::condition_variable registered_cv_;

  std::unique_ptr<Executor> pool_;
  std::thread loop_;
};

}  // namespace internal::watcher
