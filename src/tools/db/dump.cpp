// The database dump: mysqldump or pg_dump, run without a shell.

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/file/file.h"
#include "platform/process/process.h"
#include "record/system/utils/log/log.h"
#include "tools/db/db.h"

namespace tools::db {

namespace fs = std::filesystem;
using platform::Error;

namespace {

namespace log = record::system::utils::log;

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

// Runs argv (searched on PATH) with its standard output into out_fd and
// no inherited password in its environment; returns its failure with the
// first line of what it wrote to standard error.
Error Run(const std::vector<std::string>& argv, std::vector<std::string> env, int out_fd) {
  platform::process::Command command;
  command.argv = argv;
  command.env = {"PGPASSWORD", "MYSQL_PWD"};
  command.env.insert(command.env.end(), env.begin(), env.end());
  command.out = platform::process::Sink::Descriptor(out_fd);
  command.err = platform::process::Sink::Capture(4096);
  auto exit = platform::process::System().Run(command);
  if (!exit) return exit.error();
  Error status = exit->Status();
  if (!status) return {};
  std::string first_line = exit->err.substr(0, exit->err.find('\n'));
  if (first_line.empty()) return status;
  return Error(status.Message() + ": " + first_line);
}

}  // namespace

Error Engine::backup(const std::string& path) const {
  fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  // Hidden and marked partial: never taken for the newest dump.
  auto out = platform::file::TempFile::Create(
      (dir / ("." + target.filename().string() + ".partial-")).string(), path);
  if (!out) return out.error();

  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  auto secret =
      platform::file::TempFile::Create((tmp / "quarn-dump-").string(), "credentials file");
  if (!secret) return secret.error();

  std::vector<std::string> argv;
  std::vector<std::string> extra_env;
  if (Type == kPostgres) {
    if (auto err = secret->Write("*:*:*:*:" + PassFileField(Config.Password) + "\n")) return err;
    argv = {PgDumpProgram, "-h", Config.Host.empty() ? "localhost" : Config.Host};
    if (Config.Port != 0) argv.insert(argv.end(), {"-p", std::to_string(Config.Port)});
    if (!Config.Username.empty()) argv.insert(argv.end(), {"-U", Config.Username});
    argv.push_back("--no-password");
    argv.push_back(Config.Database);
    extra_env.push_back("PGPASSFILE=" + secret->path());
    if (!Config.SSLMode.empty()) extra_env.push_back("PGSSLMODE=" + Config.SSLMode);
  } else {
    if (auto err = secret->Write("[client]\npassword=" + OptionFileValue(Config.Password) + "\n")) {
      return err;
    }
    // The tool reads --defaults-extra-file only as its first argument.
    argv = {MysqldumpProgram,
            "--defaults-extra-file=" + secret->path(),
            "--protocol=tcp",
            "-h",
            Config.Host,
            "-P",
            std::to_string(Config.Port),
            "-u",
            Config.Username,
            Config.Database};
  }

  if (auto err = Run(argv, std::move(extra_env), out->fd())) return err;
  if (auto err = out->Commit(path)) return err;
  log::Infof("backup database success to {}", path);
  return {};
}

}  // namespace tools::db
