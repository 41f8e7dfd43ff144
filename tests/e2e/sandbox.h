// Runs the real tolvane as a user would, in a private mount namespace whose
// /etc/quarn and /run are directories of the test's own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tools/api/testing.h"

namespace tests::support::db {
class Database;
}

namespace tests::e2e {

class Sandbox {
 public:
  Sandbox();
  // Writes etc/quarn/<relative> inside the sandbox.
  void WriteConfig(const std::string& relative, const std::string& content) const;
  std::unique_ptr<support::Process> Start(std::vector<std::string> args = {},
                                          std::vector<std::string> env = {}) const;
  // Start, in a user namespace of its own too (root mapped to root) whose
  // inotify watch limit is max_watches: a host's fs.inotify.max_user_watches
  // for this server alone.
  std::unique_ptr<support::Process> StartWithWatchLimit(int max_watches,
                                                        std::vector<std::string> args = {}) const;
  // Sets the inotify watch limit of the user namespace that pid runs in (one
  // of StartWithWatchLimit's); watches held beyond it stay.
  bool SetWatchLimit(pid_t pid, int max_watches) const;
  std::filesystem::path PidFile() const { return run_ / "tolvane.pid"; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  support::TempDir dir_;
  std::filesystem::path etc_, run_;
};

// Binds 127.0.0.1:port so that the server cannot.
// The inotify watches pid holds, over all its inotify descriptors.
int InotifyWatches(pid_t pid);

class PortHolder {
 public:
  explicit PortHolder(int port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// The "mysql" and "redis" sections of a configuration, reaching the test
// servers: a MySQL database of this test process (created empty on first use,
// migrated by the server itself at start, dropped when the process ends) and
// the test Redis server. The server opens both before it reads its command
// line, so every start needs them.
std::string DataConfig();
// The same sections for a database of the caller's, of either engine, which
// the server migrates at start.
std::string DataConfig(const support::db::Database& db);
// The "mqtt" section: the shared broker of scripts/test-services (with none
// the server logs its retries).
std::string BusConfig();

// A configuration that the server starts with (DataConfig included).
std::string MinimalConfig();

// One that serves the sandbox's upload/ as /upload and ftp/ as /ftp.
std::string WebConfig(const Sandbox& box);
// The first answer of the web API on 28888 once it listens (an OPTIONS
// request), waiting up to 30 s (a loaded machine starts the binary slowly);
// status 0 when it never does.
tools::api::testing::HttpReply WaitForWeb(const std::string& target);

}  // namespace tests::e2e
