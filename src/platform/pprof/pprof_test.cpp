/*
 * Runs Serve on free loopback ports in background threads and checks every page over HTTP with an
 * httplib client. The checks cover the index and its links, 404 for other paths and methods, the
 * cmdline bytes, symbol answers for two exported probe functions, the thread dump, CPU profiles,
 * stopping, and bind errors. The test Listener starts Serve in a jthread and polls the index until
 * it answers. Stop, or the jthread's destructor, then ends Serve through the stop token. Profile
 * tests point TMPDIR at a fresh directory for each test, so they can check that the temporary
 * profile file is gone afterward.
 */
#include "platform/pprof/pprof.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

using namespace std::chrono_literals;

// Exported (the library links with -rdynamic) and outside any anonymous namespace, so the symbol
// page can name them.
extern "C" [[gnu::noinline]] int quarn_pprof_c_probe(int x) { return x * 7 + 3; }

namespace platform::pprof {

// It lives outside the anonymous namespace, so the symbol test can expect its demangled name as
// platform::pprof::SymbolProbe(int).
[[gnu::noinline]] int SymbolProbe(int x) { return x * 3 + 1; }

namespace {

// Socket that holds a loopback port; the port is free again once it closes.
class PortHolder {
 public:
  // listening=false only reserves a number for a test server to take.
  explicit PortHolder(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port is left at zero so the kernel picks a free port, which getsockname then writes back
    // into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        (listening && listen(fd_, 1) != 0)) {
      ADD_FAILURE() << "cannot take a loopback port: " << std::strerror(errno);
    }
    // If setup failed, addr still holds zero, so port() returns 0.
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The temporary holder closes at the end of this expression, so the number is free again by the
// time the caller binds it.
int FreePort() { return PortHolder(false).port(); }

// Serve on a free loopback port in its own thread, stopped when it goes out of scope.
class Listener {
 public:
  explicit Listener(int port = FreePort()) : port_(port) {
    thread_ = std::jthread([this](std::stop_token stop) {
      result_ = Serve("127.0.0.1", port_, stop);
      ended_ = true;
    });
    // Polls every 20 ms for up to 10 s until the index answers; ended_ cuts the wait short when
    // Serve has already returned, for example after a bind error.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline && !ended_;
         std::this_thread::sleep_for(20ms)) {
      if (Get("/debug/pprof/")) return;
    }
    // Stop joins the thread, so the Error that Serve returned can be shown here.
    ADD_FAILURE() << "the listener on port " << port_ << " did not answer: " << Stop().Message();
  }

  httplib::Result Get(const std::string& path) const { return Client().Get(path.c_str()); }
  httplib::Result Post(const std::string& path, const std::string& body) const {
    return Client().Post(path.c_str(), body, "text/plain");
  }
  Error Stop() {
    // The stop token makes Serve return; after the join, result_ holds what the thread wrote.
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  int port() const { return port_; }

 private:
  // Each call gets a fresh client; the 10 s read timeout covers the 1-second profiles the tests
  // ask for.
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(2s);
    client.set_read_timeout(10s);
    return client;
  }

  int port_;
  Error result_;
  std::atomic<bool> ended_{false};
  std::jthread thread_;  // last: joined before the members it writes go away
};

// Serve is expected to return at once; if it does not, it is stopped so the test fails instead of
// hanging.
Error ServeBriefly(int port) {
  // The thread fills the promise; if no answer comes within 5 s, requesting stop makes Serve
  // return so that result.get() does not wait forever.
  std::promise<Error> done;
  auto result = done.get_future();
  std::jthread thread(
      [&](std::stop_token stop) { done.set_value(Serve("127.0.0.1", port, stop)); });
  if (result.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "Serve kept running on port " << port;
    thread.request_stop();
  }
  return result.get();
}

TEST(PprofTest, IndexLinksEveryPage) {
  Listener l;
  auto res = l.Get("/debug/pprof/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->get_header_value("Content-Type").starts_with("text/html"));
  // The hrefs are matched as prefixes, so "profile?seconds=30" counts as a link to profile.
  for (const char* page : {"cmdline", "profile", "symbol", "trace"}) {
    EXPECT_NE(res->body.find(fmt::format("href=\"{}", page)), std::string::npos) << page;
  }
  // The links are relative: they must resolve to pages that exist.
  for (const char* page : {"cmdline", "symbol", "trace"}) {
    // profile is left out here because its link asks for a 30-second profile.
    auto linked = l.Get(fmt::format("/debug/pprof/{}", page));
    ASSERT_TRUE(linked) << page;
    EXPECT_EQ(linked->status, 200) << page;
  }
}

TEST(PprofTest, EverythingElseIsNotFound) {
  Listener l;
  // Near misses: the index without its slash, an unknown page, extra segments, a longer prefix and
  // a suffix; the server compares the whole path before '?', so each one answers 404.
  for (const char* path : {"/", "/debug/pprof", "/debug/pprof/heap", "/debug/pprof/cmdline/x",
                           "/debug/pprofile", "/debug/pprof/trace.txt", "/metrics"}) {
    auto res = l.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n") << path;
  }
  // cmdline answers only GET; other methods fall through to 404.
  auto post = l.Post("/debug/pprof/cmdline", "x");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
}

TEST(PprofTest, CmdlineIsTheArgumentsSeparatedByNul) {
  // Serve runs in a thread of this same process, so its /proc/self/cmdline holds the same bytes;
  // the trailing NUL is dropped, as the page drops it.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string want{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(want.back(), '\0');
  want.pop_back();

  Listener l;
  auto res = l.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, want);
  // The first argument is the program path, which ends with the test binary's name.
  EXPECT_TRUE(res->body.substr(0, res->body.find('\0')).ends_with("platform_pprof_test"));
}

TEST(PprofTest, SymbolNamesKnownAddressesAndSkipsTheRest) {
  const auto cxx = reinterpret_cast<std::uintptr_t>(&SymbolProbe);
  const auto c = reinterpret_cast<std::uintptr_t>(&quarn_pprof_c_probe);
  const std::string cxx_line = fmt::format("{:#x} platform::pprof::SymbolProbe(int)\n", cxx);
  // cxx + 4 points inside SymbolProbe: the line keeps the posted address but gives the enclosing
  // function's name.
  const std::string inside_line = fmt::format("{:#x} platform::pprof::SymbolProbe(int)\n", cxx + 4);
  const std::string c_line = fmt::format("{:#x} quarn_pprof_c_probe\n", c);
  struct Case {
    std::string body;
    std::string want;
  };
  // Cases: a single address, an address inside a function, two joined by '+' and answered in that
  // order, hex without 0x, and unusable words that are skipped ('0x1' gets no name, 'zz' is not
  // hex, '++' leaves an empty word, a bare '0x' is empty once its prefix goes) while the trailing
  // newline is trimmed; a zero address and an empty body both give an empty answer.
  const Case cases[] = {
      {fmt::format("{:#x}", cxx), cxx_line},
      // Profiles hold return addresses, which point into a function rather than at its start.
      {fmt::format("{:#x}", cxx + 4), inside_line},
      {fmt::format("{:#x}+{:#x}", c, cxx), c_line + cxx_line},
      {fmt::format("{:x}", c), c_line},
      {fmt::format("0x1+zz+{:#x}++0x+{:#x}\n", cxx, c), cxx_line + c_line},
      {"0x0", ""},
      {"", ""},
  };
  Listener l;
  for (const auto& cs : cases) {
    auto res = l.Post("/debug/pprof/symbol", cs.body);
    ASSERT_TRUE(res) << cs.body;
    EXPECT_EQ(res->status, 200) << cs.body;
    EXPECT_EQ(res->body, cs.want) << cs.body;
  }
  // GET is what google-pprof sends first; the answer only says that symbols are served.
  auto get = l.Get("/debug/pprof/symbol");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "num_symbols: 1\n");
  EXPECT_EQ(SymbolProbe(1) + quarn_pprof_c_probe(1), 14);  // keeps both probes in the binary
}

TEST(PprofTest, TraceShowsEveryThreadWithItsNameAndState) {
  std::mutex mu;  // guards release and tid
  std::condition_variable cv;
  bool release = false;
  std::optional<pid_t> tid;
  // The probe names itself, publishes its tid, then blocks on the condition variable, so the dump
  // sees it sleeping in state S.
  std::thread probe([&] {
    pthread_setname_np(pthread_self(), "pprof-probe");
    std::unique_lock lock(mu);
    tid = gettid();
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mu);
    // The listener starts only once the tid is known.
    cv.wait(lock, [&] { return tid.has_value(); });
  }

  Listener l;
  auto res = l.Get("/debug/pprof/trace");
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  probe.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.starts_with(fmt::format("process {}, ", getpid()))) << res->body;
  // The main thread's tid equals the pid, so it must appear as a thread line.
  EXPECT_NE(res->body.find(fmt::format("\nthread {} \"", getpid())), std::string::npos)
      << res->body;
  EXPECT_NE(res->body.find(fmt::format("\nthread {} \"pprof-probe\" state S (sleeping)", *tid)),
            std::string::npos)
      << res->body;
}

// Profiles are written to TMPDIR; each test gets its own so leftovers show.
class PprofProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pprof-test-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place; the old TMPDIR is kept so TearDown can restore
    // it, or unset it if there was none.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(dir_);
  }
  // An empty directory after a request shows that the profile's temporary file was removed.
  bool TmpDirEmpty() const { return std::filesystem::is_empty(dir_); }

  std::string dir_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(PprofProfileTest, ProfileIsAGperftoolsFileAndLeavesNothingBehind) {
  Listener l;
  auto res = l.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(res->get_header_value("Content-Disposition").starts_with("attachment"));
  // The file opens with the header words {0, 3} and ends with the process's memory map, which
  // the profiler writes only when it stops: a file read too early has neither.
  std::uint64_t header[2] = {1, 1};
  ASSERT_GE(res->body.size(), sizeof(header));
  // memcpy copies the two header words into header in host byte order, without going through a
  // cast pointer.
  std::memcpy(header, res->body.data(), sizeof(header));
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  // The memory map written at stop includes the test binary's path.
  EXPECT_NE(res->body.find("platform_pprof_test"), std::string::npos);
  EXPECT_TRUE(TmpDirEmpty());
}

TEST_F(PprofProfileTest, OnlyOneProfileAtATime) {
  Listener l;
  // The first profile runs for 1 s on another thread; 300 ms in, the second finds the process-wide
  // flag set and gets 409 at once instead of waiting.
  auto first =
      std::async(std::launch::async, [&] { return l.Get("/debug/pprof/profile?seconds=1"); });
  std::this_thread::sleep_for(300ms);
  auto second = l.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, "a CPU profile is already running\n");

  auto done = first.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  // Once the first has ended the next one is let in.
  auto third = l.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  EXPECT_TRUE(TmpDirEmpty());
}

TEST_F(PprofProfileTest, MalformedSecondsAnswer400) {
  Listener l;
  // Each of these is rejected: zero and negatives are below 1, letters and fractions do not parse,
  // the value may be empty, from_chars refuses a '+' sign, and a unit suffix is left over; the
  // long negative overflows, and the '-' check keeps it from being capped to 60.
  for (const char* seconds : {"0", "-1", "abc", "1.5", "", "+1", "2s", "-99999999999999999999"}) {
    auto res = l.Get(fmt::format("/debug/pprof/profile?seconds={}", seconds));
    ASSERT_TRUE(res) << seconds;
    EXPECT_EQ(res->status, 400) << seconds;
  }
  // A rejected request never creates the temporary file.
  EXPECT_TRUE(TmpDirEmpty());
}

TEST_F(PprofProfileTest, StopCutsARunningProfileShort) {
  Listener l;
  // Without seconds the profile takes 30 s, far longer than the stop may.
  auto pending = std::async(std::launch::async, [&] { return l.Get("/debug/pprof/profile"); });
  // 500 ms gives the profile time to start before the stop.
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(l.Stop().ok());
  // Stop cancels the profile's timer, and Serve returns within its 2-second grace, far short of 30
  // s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto res = pending.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_TRUE(TmpDirEmpty());

  // The profiler was given back.
  Listener next;
  // A new listener can take a profile, which shows the first one cleared the profiling flag and
  // stopped the profiler.
  auto again = next.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(PprofServeTest, PortTakenByAPlainSocket) {
  // A listening socket holds the port, so Serve's bind must fail instead of sharing it.
  PortHolder held(true);
  EXPECT_EQ(ServeBriefly(held.port()).Message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", held.port()));
  // The same port works once it is given up.
  held.Close();
  // Once the holder has closed, Serve binds the same number and answers.
  Listener l(held.port());
  EXPECT_TRUE(l.Get("/debug/pprof/cmdline"));
}

// Serve sets SO_REUSEADDR alone, so a second Serve on a port that a first one holds fails at bind.
TEST(PprofServeTest, PortTakenByAnotherListener) {
  Listener first;
  EXPECT_EQ(ServeBriefly(first.port()).Message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", first.port()));
}

TEST(PprofServeTest, PortOutOfRange) {
  // Serve checks for 1 to 65535 before binding, so 0 is refused rather than taken as any free
  // port.
  for (int port : {0, -1, 65536}) {
    EXPECT_EQ(ServeBriefly(port).Message(),
              fmt::format("listen tcp 127.0.0.1:{}: invalid port", port));
  }
}

}  // namespace
}  // namespace platform::pprof
