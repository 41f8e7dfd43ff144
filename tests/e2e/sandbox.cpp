/*
 * Runs the tolvane binary in a throwaway directory whose etc and run subdirectories are
 * bind-mounted over /etc/quarn and /run in a private mount namespace, and builds the YAML
 * configurations those runs read. A Sandbox is built first, configurations go into its etc through
 * WriteConfig, and only then does Start or StartWithWatchLimit launch the binary through unshare
 * and a shell script that mounts and then execs it. PortHolder occupies a loopback port,
 * InotifyWatches counts a process's watches from /proc, and WaitForWeb polls the web API until it
 * answers.
 */
#include "tests/e2e/sandbox.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "platform/redis/testing.h"
#include "tests/support/db/db.h"
#include "tests/support/host_lock.h"

namespace tests::e2e {

namespace fs = std::filesystem;

// Whole-binary tests take the server's fixed ports.
const bool kHostLock = (support::HoldHostLockForTheProcess(), true);

// Both directories must exist before Start, because the bind mounts need them as sources.
Sandbox::Sandbox() : dir_("tolvane_e2e_") {
  etc_ = dir_.path() / "etc";
  run_ = dir_.path() / "run";
  fs::create_directories(etc_);
  fs::create_directories(run_);
  // The mount point itself must exist on the host.
  fs::create_directories("/etc/quarn");
}

// Creating the parent directories lets a nested name such as tolvane/config.yaml work; the
// temporary stream is closed at the end of the statement, so the file is whole before any Start.
void Sandbox::WriteConfig(const std::string& relative, const std::string& content) const {
  fs::path p = etc_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// SO_REUSEADDR lets the bind succeed while an earlier socket on the port lingers; ok_ is true only
// when both bind and listen succeed, and a failed socket() also leaves it false.
PortHolder::PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
}

PortHolder::~PortHolder() { ::close(fd_); }

std::unique_ptr<support::Process> Sandbox::Start(std::vector<std::string> args,
                                                 std::vector<std::string> env) const {
  // In the script "sh" becomes $0 and the two directories $1 and $2; after shift 2, "$@" is the
  // binary and its arguments, and exec replaces the shell, so the returned process's pid is the
  // server's own.
  std::vector<std::string> argv = {
      "unshare",
      "-m",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      "mount --bind \"$1\" /etc/quarn && mount --bind \"$2\" /run && shift 2 && exec \"$@\"",
      "sh",
      etc_.string(),
      run_.string(),
      TOLVANE_BIN};
  for (auto& a : args) argv.push_back(std::move(a));
  return std::make_unique<support::Process>(std::move(argv), std::move(env), dir_.path());
}

// Here the limit is $3 and is written before the mounts, which is why the script shifts three
// times.
std::unique_ptr<support::Process> Sandbox::StartWithWatchLimit(
    int max_watches, std::vector<std::string> args) const {
  // A new user namespace starts without a limit of its own; root in it may set one, which
  // binds every inotify instance made in it.
  std::vector<std::string> argv = {
      "unshare",
      "--user",
      "--map-root-user",
      "-m",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      "echo \"$3\" > /proc/sys/user/max_inotify_watches && mount --bind \"$1\" /etc/quarn && "
      "mount --bind \"$2\" /run && shift 3 && exec \"$@\"",
      "sh",
      etc_.string(),
      run_.string(),
      std::to_string(max_watches),
      TOLVANE_BIN};
  for (auto& a : args) argv.push_back(std::move(a));
  return std::make_unique<support::Process>(std::move(argv), std::vector<std::string>{},
                                            dir_.path());
}

bool Sandbox::SetWatchLimit(pid_t pid, int max_watches) const {
  // The limit read and written is that of the writer's user namespace.
  support::Process p(
      {"nsenter", "--user", "--target", std::to_string(pid), "/bin/sh", "-c",
       "echo \"$0\" > /proc/sys/user/max_inotify_watches", std::to_string(max_watches)},
      {}, dir_.path());
  // True only when the shell's write into the target's namespace exited with status 0.
  return p.Wait() == 0;
}

// Each descriptor whose link reads anon_inode:inotify has one "inotify wd:" line per watch in its
// fdinfo; for example, two such descriptors with 3 and 5 watches give 8. A vanished process yields
// 0, since the iterator's error is swallowed.
int InotifyWatches(pid_t pid) {
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  int n = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec).string() != "anon_inode:inotify") continue;
    std::ifstream info(fs::path("/proc") / std::to_string(pid) / "fdinfo" / fd.path().filename());
    for (std::string line; std::getline(info, line);) n += line.starts_with("inotify wd:");
  }
  return n;
}

namespace {

// A YAML double-quoted scalar.
std::string quoted(const std::string& text) {
  // Only the double quote and the backslash are escaped, so a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

std::string DataConfig() {
  // Dropped by its destructor when the test process exits.
  static const support::db::Database db("mysql", false);
  return DataConfig(db);
}

// Every string value is quoted so that passwords and paths with YAML-special characters parse as
// text; the port and db index stay plain numbers.
std::string DataConfig(const support::db::Database& db) {
  const auto& s = db.server();
  const auto redis = platform::redis::testing::ServerOptions();
  return fmt::format(
      "mysql:\n  type: {}\n  username: {}\n  password: {}\n  database: {}\n  host: {}\n"
      "  port: {}\n  autoMigrate: true\n  migrationPath: {}\n"
      "redis:\n  address: {}\n  password: {}\n  db: 0\n",
      db.engine(), quoted(s.user), quoted(s.password), quoted(db.name()), quoted(s.host), s.port,
      quoted(support::db::MigrationsDir(db.engine()).string()), quoted(redis.address),
      quoted(redis.password));
}

std::string BusConfig() {
  // An unset or empty variable both fall back to the default.
  auto env = [](const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr && *v != '\0' ? v : fallback);
  };
  return "mqtt:\n  broker: " + quoted(env("QUARN_MQTT_HOST", "127.0.0.1")) +
         "\n  password: " + quoted(env("QUARN_MQTT_WEB_PASSWORD", "quarn_test")) + "\n";
}

std::string MinimalConfig() {
  // /run is the sandbox's own directory: the upload tree is watched from the root down.
  return "project:\n  env: test\nftp:\n  path: /run\n" + DataConfig() + BusConfig();
}

// No mqtt section is included; callers append BusConfig when they need it.
std::string WebConfig(const Sandbox& box) {
  return "project:\n  env: test\n  uploadPath: " + (box.root() / "upload").string() +
         "\nftp:\n  path: " + (box.root() / "ftp").string() +
         "\n  requestPath: " + (box.root() / "ftp").string() + "\n" + DataConfig();
}

tools::api::testing::HttpReply WaitForWeb(const std::string& target) {
  tools::api::testing::HttpReply r;
  // 1500 tries spaced by 20 ms give about 30 s; any nonzero status, error codes included, ends the
  // wait.
  for (int i = 0; i < 1500 && r.status == 0; ++i) {
    r = tools::api::testing::Call(28888, "OPTIONS", target);
    if (r.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return r;
}

}  // namespace tests::e2e
