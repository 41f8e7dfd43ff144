// The schema migration runner: applies the numbered up-files of a directory.
//
// Files are named NNNNNN_title.up.sql (the number is the version; down files
// and anything else are ignored) and are applied in version order, each as
// one script. The database keeps the applied version in a one-row table
// schema_migrations(version, dirty): a file is marked dirty before it runs
// and clean after, so a file that failed half-way leaves the version dirty,
// and every later run refuses until someone repairs the schema and the row.
// Nothing pending is success. Runs of several processes are serialised by a
// lock on the server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/sql/sql.h"

namespace platform::migrate {

struct Migration {
  int64_t version = 0;
  std::string name{};  // the file name
  std::filesystem::path path{};
};

// The up-files of dir by version; two files with one version are an error.
Result<std::vector<Migration>> List(const std::filesystem::path& dir);

struct Version {
  int64_t version = 0;
  bool dirty = false;
};

// The recorded version; nullopt before the first migration.
Result<std::optional<Version>> Current(sql::Executor& db);

// Applies every file newer than the recorded version.
Error Up(sql::Db& db, const std::filesystem::path& dir);
// The same, for files already listed.
Error Up(sql::Db& db, const std::vector<Migration>& files);

// Records version as applied and clean without running anything: for a
// person who repaired the schema after a failed file (the version before it
// to run it again, its own to skip it).
Error Force(sql::Db& db, int64_t version);

}  // namespace platform::migrate
