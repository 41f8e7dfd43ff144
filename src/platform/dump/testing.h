// The dump tests' stand-in for mysqldump and pg_dump, and their fixture.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace platform::dump::testing {

// Stands in for mysqldump and pg_dump: records its arguments, its
// environment, the credentials file it was pointed at (and that file's
// mode), what its directory held meanwhile and the signals it ignores, then
// "dumps" or fails as FAKE_DUMP_EXIT says.
inline constexpr const char* kFakeDump = R"(#!/bin/sh
out="$FAKE_DUMP_OUT"
for a in "$@"; do printf '%s\n' "$a"; done > "$out/argv"
env > "$out/env"
creds="${PGPASSFILE:-${1#--defaults-extra-file=}}"
cat "$creds" > "$out/creds"
stat -c %a "$creds" > "$out/creds_mode"
printf '%s\n' "$creds" > "$out/creds_path"
ls -A "$FAKE_DUMP_DIR" > "$out/listing"
grep SigIgn /proc/$$/status > "$out/sigign"
if [ "${FAKE_DUMP_EXIT:-0}" != 0 ]; then
  echo "fake: cannot reach the server" >&2
  echo "second line" >&2
  echo "-- half a dump"
  exit "$FAKE_DUMP_EXIT"
fi
echo "-- fake dump"
)";

// A password with every character an option file or a pass file escapes.
inline constexpr const char* kPassword = R"( p@ss w'o"rd=\x:y )";

// The lines of text.
std::vector<std::string> Lines(const std::string& text);

// The stand-in in a directory of its own, recording into another, with the
// backups in a third.
class FakeDumpTest : public ::testing::Test {
 protected:
  FakeDumpTest();
  ~FakeDumpTest() override;

  // What the stand-in recorded under name ("argv", "env", "creds", ...).
  std::string Recorded(const char* name) const;
  std::filesystem::path Backup(const std::string& name) const { return backups_.path() / name; }
  // The names in the backup directory, sorted.
  std::vector<std::string> BackupDir() const;

  tests::support::TempDir tools_, backups_, record_;
  std::string fake_;  // the stand-in's path
};

}  // namespace platform::dump::testing
