// The database dump: mysqldump or pg_dump through the platform's runner.

#include <string>
#include <vector>

#include "platform/dump/dump.h"
#include "record/system/utils/log/log.h"
#include "tools/db/db.h"

namespace tools::db {

using platform::Error;

namespace log = record::system::utils::log;

// Builds the arguments for the engine type and passes the password separately to platform::dump.
// Any Type other than postgres takes the mysqldump branch.
Error Engine::backup(const std::string& path) const {
  Error err;
  if (Type == kPostgres) {
    // pg_dump gets localhost for an empty host and gets port and user only when they are set.
    // --no-password stops it from prompting.
    std::vector<std::string> args = {"-h", Config.Host.empty() ? "localhost" : Config.Host};
    if (Config.Port != 0) args.insert(args.end(), {"-p", std::to_string(Config.Port)});
    if (!Config.Username.empty()) args.insert(args.end(), {"-U", Config.Username});
    args.push_back("--no-password");
    args.push_back(Config.Database);
    std::vector<std::string> env;
    // The SSL mode reaches pg_dump as the PGSSLMODE environment variable rather than as an
    // argument.
    if (!Config.SSLMode.empty()) env.push_back("PGSSLMODE=" + Config.SSLMode);
    err = platform::dump::PgDump(PgDumpProgram, Config.Password, args, env, path);
  } else {
    err = platform::dump::MysqlDump(
        MysqldumpProgram, Config.Password,
        {"--protocol=tcp", "-h", Config.Host, "-P", std::to_string(Config.Port), "-u",
         Config.Username, Config.Database},
        path);
  }
  if (err) return err;
  log::Infof("backup database success to {}", path);
  return {};
}

}  // namespace tools::db
