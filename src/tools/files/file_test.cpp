/*
 * Table test of tools::files::GetFileExt, using the same cases as tools::GetFileExt's test.
 */
#include "tools/files/file.h"

#include <gtest/gtest.h>

#include <string>

namespace tools::files {
namespace {

TEST(GetFileExtTest, TextAfterLastDot) {
  struct Case {
    std::string_view name, want;
  };
  const Case cases[] = {
      {"lesson.mp4", "mp4"}, {"archive.tar.gz", "gz"}, {"README", ""},           {"", ""},
      {"trailing.", ""},     {".hidden", "hidden"},    {"dir.d/file", "d/file"},  // not a path: the
                                                                                  // directory's dot
                                                                                  // counts
  };
  // Each failure carries the input name, since several cases share an empty expected extension.
  for (const auto& c : cases) EXPECT_EQ(GetFileExt(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tools::files
