// FileWatcher: the service (id 4) that catalogues the lessons recorders
// upload by FTP into the upload tree.
//
// When a meta file ("*.json") appears (created, or renamed into place) in a
// lesson directory strictly below the root, the service waits until its
// size holds still over one settle interval, reads it and stores the
// lesson's Course with its Media through the Helper. One meta file waiting
// for its size to settle counts once, however many events name it. A rename
// onto a meta file's path in a watched directory is always read, whatever
// became of the file it replaced, even when it comes while the old one is
// read. Meta files already in a directory that appears later are taken too,
// since a recorder may write them before the new directory's watch exists.
//
// A path holds at most one course that is not purged: a meta file that
// arrives at a path such a course holds (a lesson directory written again, a
// rename onto its meta file, a rewrite in place) is that lesson again, not
// stored, and logged once at info level. The path is looked up before the
// file is read, once any store of that path in flight has ended; a look-up
// that fails keeps the claim and is tried again as a failed store is. A
// purged course's path is free again.
//
// Watches follow the work still to come, so that years of lessons fit the
// host's watch limit: the root and the directories above the lessons are
// watched; a lesson directory loses its watch once its lesson is settled
// (stored, found catalogued already, or refused for its path; at start, one
// whose meta files rows hold gets none), and so do its sub-folders that hold
// no meta file (media in "ch1/"); a sub-folder that holds one is a lesson of
// its own. A directory whose name is no lesson directory's (fewer than three
// "_" parts: a day, a room, a recorder folder) keeps its watch, and its
// sub-folders theirs, when a meta file of its own is settled, unless no meta
// file in it could be stored. A lesson refused for its content keeps its
// directory's watch. A directory that cannot be watched (the limit reached)
// is still walked, listed again every rescan interval for what is new in
// it, and watched once a watch is free; a warning, at most once per
// warn_every whatever the set does meanwhile, counts such directories.
//
// No lesson is lost to a restart, a slow writer or a database outage:
// - At start, every meta file of the tree whose path no course row holds
//   (rows in the recycle bin and deleted ones count as held) is ingested in
//   the background: lessons that arrived while the server was down, or
//   whose ingest a crash cut short.
// - A meta file that ends early (empty, or cut short) is looked at again
//   when it is next written, closed or renamed onto; it is logged as bad
//   only once its writer has closed it.
// - A course whose store fails for a reason that can pass (the database
//   unreachable, a lost connection, a deadlock) is tried again after 1 s,
//   the wait doubling up to 60 s, until it is stored or its meta file is
//   gone.
// - A lesson refused for its content (what it holds, or a store the
//   database refuses for good) is logged once and left; it is looked at
//   again when its meta file is written again or renamed onto. One refused
//   for its own path (not UTF-8, longer than its column) keeps nothing, not
//   even the watch of its lesson directory: no file at that path can be
//   catalogued. The next start looks at it again.
// - A meta file larger than kMaxMetaFile is refused unread.
//
// What is kept per path (claims, stores, retries, unwatched directories) is
// dropped once the lesson is stored or refused: memory follows the lessons
// in flight, not those catalogued.
//
// Waits hold no thread; registrations, reads and stores run on a worker
// pool of the service's own, at most max_storing stores at once so that
// the web API keeps database connections for itself.
#pragma once

#include <sys/stat.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/model/model.h"
#include "platform/error.h"
#include "platform/workerpool/pool.h"
#include "record/system/app/service.h"

namespace platform::inotify {
class Watcher;
}
namespace internal::helper {
class Helper;
}

namespace internal::watcher {

struct FileWatcherOptions {
  // The upload tree; unset, "ftp.path" as util::FtpPathParser() read it.
  std::optional<std::filesystem::path> root = std::nullopt;
  // One pass of the size check reads the size after one interval and again
  // after another; the sizes must agree.
  std::chrono::milliseconds settle{1000};
  // Most registrations, size checks and stores at once.
  size_t max_threads = 32;
  // Most lessons read and stored at once.
  size_t max_storing = 8;
  // The first wait before a store that failed for a passing reason is tried
  // again; each further failure doubles it, up to retry_max.
  std::chrono::milliseconds retry_first{1000};
  std::chrono::milliseconds retry_max{60000};
  // A directory that could not be watched is listed again after this long.
  std::chrono::milliseconds rescan{60000};
  // The warning about unwatched directories, at most once per this while
  // they last.
  std::chrono::milliseconds warn_every{3600000};
  // Close waits this long for the registrations, reads and stores in flight.
  std::chrono::milliseconds stop_wait{3000};
  // Tests: called with a meta file's path once it has been read, before
  // what became of it is settled.
  std::function<void(const std::string&)> on_read = nullptr;
  // Tests: called by the event loop with a meta file's path once it has
  // counted an event of it.
  std::function<void(const std::string&)> on_event = nullptr;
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

  // Creates the notifier; true. One that cannot be made panics ("new
  // watcher error: %v").
  bool Init() override;
  // "file watcher".
  std::string Name() override;
  // Starts registering the tree, then cataloguing what it lacks, in the
  // background, and the event loop in a thread of its own; returns. Nothing
  // of the ingest runs before it.
  void Run() override;

  // The rest of the service's identity; the runner calls none of these.
  std::string Type() const { return "file-watcher"; }
  std::string Address() const { return ""; }
  void Handle(std::string_view, const std::any&) {}
  platform::Error Stop() { return {}; }
  bool IsStopped() const { return false; }
  // Closes the notifier, which ends the event loop, and waits up to
  // stop_wait for the stores in flight; those still running then are left
  // (the next start catalogues their lessons), and waits, stores and
  // retries not started are dropped. Also while Run is starting: a Run
  // after it starts nothing.
  void Close();

  // Tests and benchmarks: until the start-up registration is done; false at
  // the time-out.
  bool WaitRegistered(std::chrono::milliseconds timeout);
  // Until the start-up catalogue of what the tree holds and the rows lack
  // has handed every such meta file to the ingest; false at the time-out.
  bool WaitReconciled(std::chrono::milliseconds timeout);
  // Until no registration, wait, ingest, retry or rescan is in flight
  // (events the loop has not read yet are not seen; a rescan is scheduled
  // while a directory is unwatched); false at the time-out.
  bool WaitIdle(std::chrono::milliseconds timeout);
  // Tests: what is kept per path right now.
  struct Entries {
    size_t claims = 0;     // meta files claimed and not yet read
    size_t stores = 0;     // paths being stored or waiting for a retry
    size_t watched = 0;    // watch descriptors the notifier may still report
    size_t unwatched = 0;  // directories listed again at each rescan
  };
  Entries PathEntries();

 private:
  // A meta file claimed by an event, a walk or the start-up catalogue, from
  // the claim until it has been read.
  struct Meta {
    bool parked = false;   // ended early: waits for its next write or close
    bool closed = false;   // the last event of its writer was a close
    uint64_t writes = 0;   // writes, closes and renames onto it seen
    uint64_t renames = 0;  // renames onto it seen
    // No course holds the path: the rows read at start said so, or a
    // look-up did. Until then it may be a catalogued lesson arriving again.
    bool free = false;
    // Waits for the store in flight of its path, then is looked up.
    bool after_store = false;
    // The wait before the next look-up of the path; zero until one failed.
    std::chrono::milliseconds lookup_wait{0};
  };
  // A course whose store failed for a passing reason.
  struct Retry {
    model::Course course;
    std::string path;
    std::chrono::milliseconds wait;
    bool space_known = false;  // the space lookup answered, or failed for good
    int attempts = 1;
  };
  // How a walk treats the meta files it finds: claimed at once (ingest),
  // collected into found, and those that held names are neither.
  struct Walk {
    bool ingest = false;
    std::vector<std::string>* found = nullptr;
    const std::unordered_set<std::string>* held = nullptr;
  };
  // A directory that could not be watched: its entries (name, inode) at its
  // last listing, to tell what is new at the next.
  struct Stamp {
    uint64_t ino = 0;
    int64_t size = 0;  // meta files only, as the mtime: a rewrite shows
    int64_t mtime = 0;
    int64_t born = 0;  // directories only: one made again shows
    bool operator==(const Stamp&) const = default;
  };
  using Listing = std::unordered_map<std::string, Stamp>;
  static Stamp StampOf(const std::string& path, const struct ::stat& st, bool meta);

  // Registers dir and every directory below it; the error of dir's own
  // listing. A directory that cannot be watched is still walked, and kept
  // for the rescans.
  platform::Error addDirs(const std::string& dir, const Walk& how);
  // Starts the size check of a claimed meta file.
  void onCreate(const std::string& path);
  void loop();
  platform::Error watch(const std::string& dir);
  // A watch refused: logged unless the limit refused it (the warning counts those).
  void refusedWatch(const std::string& dir, const platform::Error& err);
  platform::Error walk(const std::string& dir, const Walk& how, bool watched);
  // An event's entry: a directory is registered, a claimed meta file waits.
  void onEvent(const std::string& path, bool claimed);
  // True when path was not claimed yet; it is from now on. write_only: for
  // a write to a file that was there already, which belongs to a store of
  // the path in flight.
  bool claim(const std::string& path, bool closed, bool write_only = false);
  void release(const std::string& path);
  // A write, close or rename onto a claimed meta file: a parked one is looked at again.
  void written(const std::string& path, bool close, bool renamed);
  // A meta file gone: a parked one is forgotten.
  void gone(const std::string& path);
  // One read of the size check; first is the pass's first size once read.
  void settle(const std::string& path, std::optional<int64_t> first);
  void ingest(const std::string& path);
  // Whether a course holds path: false when one does (the claim ends: that
  // lesson again) or the look-up failed (it is tried again later); true
  // when the path is free.
  bool lookUp(const std::string& path);
  // Stores, or keeps for a retry; the store slot of path is freed once done.
  void store(std::shared_ptr<Retry> retry);
  void retry(std::shared_ptr<Retry> retry);
  // Schedules the next retry, the wait doubled for the one after.
  void later(std::shared_ptr<Retry> retry);
  // The one end of every lesson read: refused for its content (logged here,
  // once) or not read whole. Nothing is kept of it, and its directory keeps
  // its watch, so that a new write or rename onto it is seen. Refused for
  // its path, it is logged here too, but the directory is retired.
  void refused(const std::string& path, const platform::Error& err);
  // The end of a store: stored, the lesson's directory may lose its watch;
  // not stored, it keeps it. A claim that waited for it is looked up.
  void stored(const std::string& path, bool saved);
  // A lesson of dir is settled: dir loses its watch (or is forgotten as
  // unwatched) once no meta file of its own is in flight, and so do its
  // sub-folders that hold no meta file, unless dir can still bring lessons
  // (keepsWatch). subdirs: the names of dir's directories, as just listed.
  void retire(const std::string& dir, const std::vector<std::string>* subdirs = nullptr);
  // A sub-folder of a retired lesson directory, unless it holds a meta file.
  void retireBelow(const std::string& dir);
  // Takes dir's watch, or forgets it as unwatched, unless it is busy: false.
  bool unwatch(const std::string& dir);
  // Whether a meta file right in dir is claimed or being stored. Under mu_.
  bool busy(const std::string& dir) const;
  // Forgets dir as unwatched. Under mu_.
  void forgetUnwatched(const std::string& dir);
  // Schedules the next rescan, if none is and a directory is unwatched.
  void scheduleRescan();
  // Lists the unwatched directories again, and tries to watch them.
  void rescan();
  void revisit(const std::string& dir);
  // Logs the warning about unwatched directories when it is due.
  void warnUnwatched();
  // The start-up catalogue: claims the meta files of found that no row
  // holds; held: the rows read before the walk, else read here.
  void reconcile(std::shared_ptr<std::vector<std::string>> found,
                 std::shared_ptr<std::unordered_set<std::string>> held,
                 std::chrono::milliseconds wait);
  // Meta files must lie in a lesson directory strictly below the root.
  bool inLesson(const std::string& path) const;

  std::shared_ptr<helper::Helper> helper_;
  Options options_;
  std::string root_;
  std::unique_ptr<platform::inotify::Watcher> watcher_;
  std::atomic<bool> closed_{false};

  std::mutex mu_;                              // guards everything up to the pools
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> directory, until IN_IGNORED
  std::unordered_map<std::string, int> wds_;   // watched directory -> its watch descriptor
  std::map<std::string, Listing> unwatched_;
  bool rescanning_ = false;  // a rescan is scheduled
  std::optional<std::chrono::steady_clock::time_point> warned_;
  // Ordered, so that the paths of one directory lie together.
  std::map<std::string, Meta> metas_;
  // Courses of each path being stored or waiting for a retry.
  std::map<std::string, int> storing_;
  // While the start-up catalogue runs: paths stored since it read the rows.
  bool reconciling_ = false;
  std::unordered_set<std::string> stored_;
  bool registered_ = false;
  bool reconciled_ = false;
  std::condition_variable registered_cv_;

  platform::workerpool::Pool pool_;
  // Reads and stores, at most max_storing at once.
  std::unique_ptr<platform::workerpool::Batch> storing_slots_;
  std::mutex run_mu_;  // orders Run with Close: guards loop_, and closed_ being set
  std::thread loop_;
};

}  // namespace internal::watcher
