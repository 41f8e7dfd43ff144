/*
 * Exercises Watcher against real temporary directories. ReadUntil gathers batches until a
 * predicate holds, while a watchdog thread closes the watcher after 10 seconds so a missing event
 * fails the test instead of hanging it. The tests cover event kinds, rename halves paired by
 * cookie, parsing records of varied name lengths, Remove followed by IN_IGNORED, the error text
 * for a missing path, Close waking a blocked Read, and the retry on signals.
 */
#include "platform/inotify/inotify.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/process.h"

namespace platform::inotify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Directories made by the support TempDir get the "inotify_" prefix.
struct TempDir : tests::support::TempDir {
  TempDir() : tests::support::TempDir("inotify_") {}
};

// The temporary stream is flushed and closed at the end of the statement, so the file is closed,
// which yields IN_CLOSE_WRITE, before WriteFile returns.
void WriteFile(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

// Throws rather than asserting, because a helper that returns a value cannot use ASSERT_*.
std::unique_ptr<Watcher> NewWatcher() {
  auto w = Watcher::New();
  if (!w) throw std::runtime_error(w.error().Message());
  return std::move(*w);
}

// Reads until done() holds for what was seen. A watchdog closes the watcher
// after a generous deadline, so a missing event fails the test instead of
// hanging it.
std::vector<Event> ReadUntil(Watcher& w,
                             const std::function<bool(const std::vector<Event>&)>& done) {
  std::vector<Event> seen;
  std::mutex mu;  // guards seen and finished
  std::condition_variable cv;
  bool finished = false;
  // If finished is not set within 10 seconds, Close makes the blocked Read return ErrClosed, which
  // ends the loop below with a failure.
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return finished; })) w.Close();
  });
  // done is checked before the first read, so a predicate that already holds returns without
  // blocking.
  while (!done(seen)) {
    auto got = w.Read();
    if (!got) {
      ADD_FAILURE() << "stopped before the expected events: " << got.error().Message();
      break;
    }
    seen.insert(seen.end(), got->begin(), got->end());
  }
  {
    // finished is set under the lock before the notify, so the watchdog's predicate sees it even
    // if the watchdog starts waiting late.
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_one();
  watchdog.join();
  return seen;
}

using Match = std::function<bool(const Event&)>;

// Builds a done predicate that holds once any seen event matches m.
std::function<bool(const std::vector<Event>&)> Any(Match m) {
  return [m](const std::vector<Event>& seen) { return std::ranges::any_of(seen, m); };
}

// Each case prepares files before the watcher exists, so their events are never seen; it then
// acts, waits for a matching event and checks that its wd equals the one Add returned.
TEST(InotifyTest, EventKindsInAWatchedDirectory) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir, const fs::path& outside)> prepare;
    std::function<void(const fs::path& dir, const fs::path& outside)> act;
    Match match;
  };
  const auto nothing = [](const fs::path&, const fs::path&) {};
  const Case cases[] = {
      {"create a file", nothing,
       [](const fs::path& d, const fs::path&) { WriteFile(d / "a.txt", "x"); },
       [](const Event& e) { return e.IsCreate() && !e.IsDir() && e.name == "a.txt"; }},
      {"make a directory", nothing,
       [](const fs::path& d, const fs::path&) { fs::create_directory(d / "sub"); },
       [](const Event& e) { return e.IsCreate() && e.IsDir() && e.name == "sub"; }},
      {"close after writing",
       [](const fs::path& d, const fs::path&) { WriteFile(d / "b.txt", "old"); },
       [](const fs::path& d, const fs::path&) { WriteFile(d / "b.txt", "new"); },
       [](const Event& e) { return e.IsCloseWrite() && e.name == "b.txt"; }},
      {"move in from elsewhere",
       [](const fs::path&, const fs::path& o) { WriteFile(o / "c.txt", "x"); },
       [](const fs::path& d, const fs::path& o) { fs::rename(o / "c.txt", d / "c.txt"); },
       [](const Event& e) { return e.IsMovedTo() && e.name == "c.txt"; }},
      {"delete", [](const fs::path& d, const fs::path&) { WriteFile(d / "d.txt", "x"); },
       [](const fs::path& d, const fs::path&) { fs::remove(d / "d.txt"); },
       [](const Event& e) { return e.IsDelete() && e.name == "d.txt"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A separate outside directory lets the move-in case produce only an IN_MOVED_TO inside the
    // watched directory.
    TempDir dir, outside;
    c.prepare(dir.path(), outside.path());
    auto w = NewWatcher();
    auto wd = w->Add(dir.path(), IN_ALL_EVENTS);
    ASSERT_TRUE(wd.has_value()) << wd.error().Message();
    c.act(dir.path(), outside.path());
    auto seen = ReadUntil(*w, Any(c.match));
    // ReadUntil can stop early on a failure, so the match is looked up again and asserted.
    auto hit = std::ranges::find_if(seen, c.match);
    ASSERT_NE(hit, seen.end());
    EXPECT_EQ(hit->wd, *wd);
  }
}

// Only the two move kinds are watched, so exactly two records are expected: from then to, sharing
// one non-zero cookie.
TEST(InotifyTest, RenameInsideTheDirectoryPairsBothHalvesByCookie) {
  TempDir dir;
  WriteFile(dir.path() / "old", "x");
  auto w = NewWatcher();
  ASSERT_TRUE(w->Add(dir.path(), IN_MOVED_FROM | IN_MOVED_TO));
  fs::rename(dir.path() / "old", dir.path() / "new");
  auto seen = ReadUntil(*w, [](const std::vector<Event>& s) { return s.size() >= 2; });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].IsMovedFrom());
  EXPECT_EQ(seen[0].name, "old");
  EXPECT_TRUE(seen[1].IsMovedTo());
  EXPECT_EQ(seen[1].name, "new");
  EXPECT_NE(seen[0].cookie, 0u);
  EXPECT_EQ(seen[0].cookie, seen[1].cookie);
}

// Records are padded to different lengths depending on the name; several in
// one read must each come out whole and in order.
TEST(InotifyTest, ManyRecordsOfDifferentLengthsInOneBatch) {
  TempDir dir;
  auto w = NewWatcher();
  ASSERT_TRUE(w->Add(dir.path(), IN_CREATE));
  std::vector<std::string> names;
  for (size_t len : {1, 15, 16, 17, 31, 255}) {
    // Each name is exactly len characters, e.g. len 15 gives fourteen 'n' followed by "5"; 255 is
    // NAME_MAX, the longest a name may be.
    names.push_back(std::string(len - 1, 'n') + std::to_string(len % 10));
    WriteFile(dir.path() / names.back(), "");
  }
  auto seen = ReadUntil(*w, [&](const std::vector<Event>& s) { return s.size() >= names.size(); });
  std::vector<std::string> got;
  for (const auto& e : seen) {
    EXPECT_TRUE(e.IsCreate());
    got.push_back(e.name);
  }
  // Names must come out in creation order and unchanged.
  EXPECT_EQ(got, names);
}

TEST(InotifyTest, RemoveEndsTheWatch) {
  TempDir dir;
  auto w = NewWatcher();
  auto wd = w->Add(dir.path(), IN_CREATE);
  ASSERT_TRUE(wd);
  // A falsy Error means the removal succeeded; the kernel then queues IN_IGNORED for that wd even
  // though only IN_CREATE was requested.
  EXPECT_FALSE(w->Remove(*wd));
  auto seen = ReadUntil(*w, Any([&](const Event& e) { return e.IsIgnored() && e.wd == *wd; }));
  EXPECT_FALSE(seen.empty());
  // The second removal names a watch that no longer exists.
  EXPECT_TRUE(w->Remove(*wd));
}

TEST(InotifyTest, AddMissingPathNamesIt) {
  TempDir dir;
  auto w = NewWatcher();
  const std::string missing = (dir.path() / "missing").string();
  auto wd = w->Add(missing, IN_CREATE);
  ASSERT_FALSE(wd);
  // The failure message must contain the path that was asked for.
  EXPECT_NE(wd.error().Message().find(missing), std::string::npos) << wd.error().Message();
}

TEST(InotifyTest, CloseWakesABlockedReadAndStaysClosed) {
  TempDir dir;
  auto w = NewWatcher();
  ASSERT_TRUE(w->Add(dir.path(), IN_CREATE));
  auto reader = std::async(std::launch::async, [&] { return w->Read(); });
  std::this_thread::sleep_for(50ms);  // let it block; the result is the same either way
  // Later Read and Add calls must also fail with ErrClosed, which shows the wake state persists
  // after the first Read.
  w->Close();
  if (reader.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "Close did not wake the reader";
    WriteFile(dir.path() / "unblock", "");  // so the reader can finish
  }
  auto got = reader.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrClosed()));
  EXPECT_TRUE(w->Read().error().Is(ErrClosed()));
  EXPECT_TRUE(w->Add(dir.path(), IN_CREATE).error().Is(ErrClosed()));
}

// A signal landing in the blocked read must not surface as an error.
TEST(InotifyTest, SignalsDuringReadAreRetried) {
  struct sigaction sa {};
  // The handler does nothing; it exists only so SIGUSR1 interrupts poll instead of ending the
  // process.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the wait really is interrupted
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  TempDir dir;
  auto w = NewWatcher();
  ASSERT_TRUE(w->Add(dir.path(), IN_CREATE));
  std::promise<pthread_t> started;
  auto reader = std::async(std::launch::async, [&] {
    started.set_value(::pthread_self());
    return w->Read();
  });
  // The thread id is taken before signalling, so pthread_kill hits the reader thread.
  pthread_t tid = started.get_future().get();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    ::pthread_kill(tid, SIGUSR1);
  }
  // After five interrupted waits, a real event has to end the Read.
  WriteFile(dir.path() / "after", "");
  auto got = reader.get();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->front().name, "after");
}

}  // namespace
}  // namespace platform::inotify
