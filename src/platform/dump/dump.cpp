#include "platform/dump/dump.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/file/file.h"
#include "platform/process/process.h"

namespace platform::dump {

namespace fs = std::filesystem;

namespace {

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
  process::Command command;
  command.argv = argv;
  command.env = {"PGPASSWORD", "MYSQL_PWD"};
  command.env.insert(command.env.end(), env.begin(), env.end());
  command.out = process::Sink::Descriptor(out_fd);
  command.err = process::Sink::Capture(4096);
  auto exit = process::System().Run(command);
  if (!exit) return exit.error();
  Error status = exit->Status();
  if (!status) return {};
  std::string first_line = exit->err.substr(0, exit->err.find('\n'));
  if (first_line.empty()) return status;
  return Error(status.Message() + ": " + first_line);
}

// Runs argv with its standard output into path: written beside it under a
// hidden name marked partial, so a failed dump never shows as the newest,
// and renamed on success.
Error dumpInto(const std::vector<std::string>& argv, std::vector<std::string> extra_env,
               const std::string& path) {
  fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  auto out = file::TempFile::Create(
      (dir / ("." + target.filename().string() + ".partial-")).string(), path);
  if (!out) return out.error();
  if (auto err = Run(argv, std::move(extra_env), out->fd())) return err;
  return out->Commit(path);
}

// A private file in the temporary directory holding text; removed when the
// result goes.
Result<file::TempFile> Secret(std::string_view text) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  auto secret = file::TempFile::Create((tmp / "quarn-dump-").string(), "credentials file");
  if (!secret) return secret;
  if (auto err = secret->Write(text)) return std::unexpected(err);
  return secret;
}

}  // namespace

Error MysqlDump(std::string_view program, std::string_view password,
                const std::vector<std::string>& args, const std::string& path,
                std::string* command) {
  auto secret = Secret("[client]\npassword=" + OptionFileValue(password) + "\n");
  if (!secret) return secret.error();
  // The tool reads --defaults-extra-file only as its first argument.
  std::vector<std::string> argv{std::string(program), "--defaults-extra-file=" + secret->path()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (command != nullptr) *command = fmt::format("{}", fmt::join(argv, " "));
  return dumpInto(argv, {}, path);
}

Error PgDump(std::string_view program, std::string_view password,
             const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& path) {
  auto secret = Secret("*:*:*:*:" + PassFileField(password) + "\n");
  if (!secret) return secret.error();
  std::vector<std::string> argv{std::string(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> extra = {"PGPASSFILE=" + secret->path()};
  extra.insert(extra.end(), env.begin(), env.end());
  return dumpInto(argv, std::move(extra), path);
}

bool IsPartialDump(std::string_view name) {
  return name.starts_with('.') && name.find(".partial-") != std::string_view::npos;
}

}  // namespace platform::dump
