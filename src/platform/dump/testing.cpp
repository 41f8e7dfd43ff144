/*
 * Builds the fake dump tool and its fixture. The constructor writes the script into a temporary
 * directory of its own and makes it runnable by its owner. Environment variables point it at the
 * record and backup directories. Tests then read what it recorded and list the backups.
 */
#include "platform/dump/testing.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace platform::dump::testing {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

FakeDumpTest::FakeDumpTest()
    : tools_("dump_tools_"), backups_("dump_backups_"), record_("dump_record_") {
  fake_ = (tools_.path() / "fake-dump").string();
  std::ofstream(fake_) << kFakeDump;
  fs::permissions(fake_, fs::perms::owner_all);
  setenv("FAKE_DUMP_OUT", record_.path().c_str(), 1);
  setenv("FAKE_DUMP_DIR", backups_.path().c_str(), 1);
  // Cleared so that an exit status set by another test cannot make this one's runs fail.
  unsetenv("FAKE_DUMP_EXIT");
}

FakeDumpTest::~FakeDumpTest() {
  unsetenv("FAKE_DUMP_OUT");
  unsetenv("FAKE_DUMP_DIR");
  unsetenv("FAKE_DUMP_EXIT");
}

std::string FakeDumpTest::Recorded(const char* name) const {
  return tests::support::ReadFile(record_.path() / name);
}

std::vector<std::string> FakeDumpTest::BackupDir() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(backups_.path())) {
    names.push_back(e.path().filename().string());
  }
  // Sorted because directory order is arbitrary and the tests compare against fixed vectors.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform::dump::testing
