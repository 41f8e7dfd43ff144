/*
 * Checks Watermark::Format against a table of templates, where each case gives either the filled
 * text or the empty string when the template fails, and checks that WatermarkContent runs the
 * template stored in Basic.
 */
#include "internal/model/watermark.h"

#include <gtest/gtest.h>

#include <string>

namespace internal::model {
namespace {

TEST(WatermarkTest, FormatFillsTheFourFieldsOrGivesNothing) {
  const Watermark w{.SchoolName = "一中",
                    .Username = "alice",
                    .CurrentTime = "2024-09-29 15:06",
                    .UserSN = "T001"};
  struct Case {
    std::string tmpl, want;
  };
  // The failure cases expect "" even though "ok " comes before the bad action, so any partial
  // output counts as a failure.
  const Case cases[] = {
      {"{{.SchoolName}} {{.Username}} {{.CurrentTime}} {{.UserSN}}",
       "一中 alice 2024-09-29 15:06 T001"},
      {"[{{ .UserSN }}]", "[T001]"},
      {"a \n {{- .Username -}} \n b", "aaliceb"},
      {"x{{/* }} not an end */}}y", "xy"},
      {"plain }} text", "plain }} text"},
      {"", ""},
      // Failures: no partial output.
      {"ok {{.Other}}", ""},
      {"ok {{.schoolname}}", ""},
      {"ok {{.SchoolName", ""},
      {"ok {{.SchoolName.Len}}", ""},
      {"ok {{if .UserSN}}x{{end}}", ""},
      {"ok {{}}", ""},
      {"ok {{/* open", ""},
  };
  // The template is streamed into the failure message so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(w.Format(c.tmpl), c.want) << c.tmpl;
}

TEST(WatermarkTest, ContentUsesTheStoredTemplate) {
  // The designated initializers must follow the declaration order of Basic's fields, as C++
  // requires.
  Basic b{.Name = "一中", .Watermark = "{{.SchoolName}}/{{.Username}}"};
  EXPECT_EQ(WatermarkContent(b, {.SchoolName = b.Name, .Username = "bob"}), "一中/bob");
}

}  // namespace
}  // namespace internal::model
