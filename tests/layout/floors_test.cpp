// The floors of src/, from the ground up. A file includes only from its own floor or below;
// tests and test support, which stand beside the code, may reach anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::map<std::string, int>& floors() {
  static const auto* const kFloors = new std::map<std::string, int>{
      {"platform", 0}, {"record", 1},   {"init", 1}, {"tools", 2},
      {"adapter", 3},  {"internal", 4}, {"api", 5},  {"cmd", 6},
  };
  return *kFloors;
}

bool isTestOrSupport(const fs::path& file) {
  const std::string name = file.filename().string();
  const std::string stem = file.stem().string();
  return name.ends_with("_test.cpp") || stem == "testing" || stem.ends_with("_testing");
}

std::string top(std::string_view path) { return std::string(path.substr(0, path.find('/'))); }

// "<file>:<line> includes <path>" for every include that runs up, and for every include
// or source folder whose floor is unknown (a new top folder must find its place first).
std::vector<std::string> upwardIncludes(const fs::path& src) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<std::string> faults;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const fs::path& file = entry.path();
    const std::string ext = file.extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h") || isTestOrSupport(file)) {
      continue;
    }
    const std::string rel = fs::relative(file, src).generic_string();
    const auto own = floors().find(top(rel));
    std::ifstream in(file);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      std::smatch m;
      if (!std::regex_search(line, m, kInclude)) continue;
      const std::string inc = m[1];
      const auto theirs = floors().find(top(inc));
      if (own == floors().end() || theirs == floors().end() || theirs->second > own->second) {
        faults.push_back(rel + ":" + std::to_string(n) + " includes " + inc);
      }
    }
  }
  return faults;
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(FloorsTest, NamesEachIncludeThatRunsUp) {
  const fs::path root = fs::path(testing::TempDir()) / "floors_fixture" / "src";
  fs::remove_all(root);
  write(root / "record/system/mqtt/mqtt.cpp",
        "#include \"record/system/mqtt/mqtt.h\"\n#include <vector>\n"
        "#include \"platform/log/log.h\"\n  #  include \"tools/json/log_body.h\"\n");
  write(root / "init/init.cpp", "#include \"record/system/config/config.h\"\n");
  write(root / "cmd/tolvane/main.cpp", "#include \"api/routes.h\"\n#include \"init/init.h\"\n");
  write(root / "platform/sql/sql.h", "#include \"internal/model/model.h\"\n");
  // Tests and test support stand beside the code and may reach anywhere.
  write(root / "platform/redis/redis_test.cpp", "#include \"internal/dao/dao.h\"\n");
  write(root / "platform/redis/testing.h", "#include \"tools/db/db.h\"\n");
  write(root / "internal/dao/dao_testing.cpp", "#include \"api/routes.h\"\n");
  // A folder or an include outside the known floors is named too.
  write(root / "extra/x.cpp", "#include \"platform/log/log.h\"\n");
  write(root / "tools/x.cpp", "#include \"x.h\"\n");

  std::vector<std::string> got = upwardIncludes(root);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "extra/x.cpp:1 includes platform/log/log.h",
                     "platform/sql/sql.h:1 includes internal/model/model.h",
                     "record/system/mqtt/mqtt.cpp:4 includes tools/json/log_body.h",
                     "tools/x.cpp:1 includes x.h",
                 }));
}

TEST(FloorsTest, NoIncludeUnderSrcRunsUp) {
  for (const std::string& fault : upwardIncludes(QUARN_SOURCE_DIR)) ADD_FAILURE() << fault;
}

}  // namespace
