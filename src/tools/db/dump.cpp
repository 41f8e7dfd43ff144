// The database dump: mysqldump or pg_dump, run without a shell.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "record/system/utils/log/log.h"
#include "tools/db/db.h"

extern char** environ;

namespace tools::db {

namespace fs = std::filesystem;
using platform::Error;

namespace {

namespace log = record::system::utils::log;

std::string Errno(int err) { return std::strerror(err); }

// A file made with mkostemp (mode 0600), removed when this goes away.
class PrivateFile {
 public:
  PrivateFile() = default;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Error Create(const std::string& prefix) {
    std::string tmpl = prefix + "XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return Error(fmt::format("create {}: {}", tmpl, Errno(errno)));
    fd_ = fd;
    path_ = tmpl;
    // mkostemp already gives 0600; say so in case a umask-less libc differs.
    ::fchmod(fd_, 0600);
    return {};
  }

  Error Write(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(fmt::format("write {}: {}", path_, Errno(errno)));
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Hands the file over under its final name: it is no longer removed.
  Error RenameTo(const std::string& path) {
    if (::fsync(fd_) != 0) return Error(fmt::format("sync {}: {}", path_, Errno(errno)));
    if (::rename(path_.c_str(), path.c_str()) != 0) {
      return Error(fmt::format("rename {}: {}", path, Errno(errno)));
    }
    path_.clear();
    return {};
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// MySQL option files take "..." values with backslash escapes.
std::string OptionFileValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// A .pgpass field: ':' and '\' escaped with a backslash.
std::string PassFileField(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// This process's environment without the variables the dump sets itself.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extra) {
      auto eq = x.find('=');
      if (entry.starts_with(std::string_view(x).substr(0, eq + 1))) replaced = true;
    }
    // Never let an inherited password take part.
    if (entry.starts_with("PGPASSWORD=") || entry.starts_with("MYSQL_PWD=")) replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Runs argv[0] (searched on PATH) with its standard output into out_fd and
// default signal dispositions; returns its failure with the first line of
// what it wrote to standard error.
Error Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Error(fmt::format("pipe: {}", Errno(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The server ignores SIGPIPE and may block signals in its threads; the
  // dump gets the defaults back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    return Error(fmt::format("fork/exec {}: {}", argv[0], Errno(rc)));
  }

  std::string stderr_text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (stderr_text.size() < 4096) stderr_text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error(fmt::format("wait {}: {}", argv[0], Errno(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};

  std::string what = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                       : fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  auto line_end = stderr_text.find('\n');
  std::string first_line = stderr_text.substr(0, line_end);
  if (!first_line.empty()) what += ": " + first_line;
  return Error(what);
}

}  // namespace

Error Engine::backup(const std::string& path) const {
  fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  // Hidden and marked partial: never taken for the newest dump.
  PrivateFile out;
  if (auto err = out.Create((dir / ("." + target.filename().string() + ".partial-")).string())) {
    return err;
  }

  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  PrivateFile secret;
  if (auto err = secret.Create((tmp / "quarn-dump-").string())) return err;

  std::vector<std::string> argv;
  std::vector<std::string> extra_env;
  if (Type == kPostgres) {
    if (auto err = secret.Write("*:*:*:*:" + PassFileField(Config.Password) + "\n")) return err;
    argv = {PgDumpProgram, "-h", Config.Host.empty() ? "localhost" : Config.Host};
    if (Config.Port != 0) argv.insert(argv.end(), {"-p", std::to_string(Config.Port)});
    if (!Config.Username.empty()) argv.insert(argv.end(), {"-U", Config.Username});
    argv.push_back("--no-password");
    argv.push_back(Config.Database);
    extra_env.push_back("PGPASSFILE=" + secret.path());
    if (!Config.SSLMode.empty()) extra_env.push_back("PGSSLMODE=" + Config.SSLMode);
  } else {
    if (auto err = secret.Write("[client]\npassword=" + OptionFileValue(Config.Password) + "\n")) {
      return err;
    }
    // The tool reads --defaults-extra-file only as its first argument.
    argv = {MysqldumpProgram,
            "--defaults-extra-file=" + secret.path(),
            "--protocol=tcp",
            "-h",
            Config.Host,
            "-P",
            std::to_string(Config.Port),
            "-u",
            Config.Username,
            Config.Database};
  }

  if (auto err = Run(argv, ChildEnvironment(extra_env), out.fd())) return err;
  if (auto err = out.RenameTo(path)) return err;
  log::Infof("backup database success to {}", path);
  return {};
}

}  // namespace tools::db
