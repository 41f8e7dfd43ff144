/*
 * Checks TopicMatches level by level: "+" takes exactly one level, "#" the rest, and filters that
 * start with a wildcard skip "$" topics.
 */
#include "platform/mqtt/mqtt.h"

#include <gtest/gtest.h>

namespace platform::mqtt {
namespace {

TEST(TopicMatchesTest, WildcardsByLevel) {
  struct Case {
    std::string filter, topic;
    bool match;
  };
  // "#" also takes no level at all, and the trailing slash of "a/b/" adds an empty level that
  // "a/b" lacks.
  const Case cases[] = {
      {"/record/input/#", "/record/input/7/GetRecordReq", true},
      {"/record/input/#", "/record/input", true},
      {"/record/+/7/x", "/record/res/7/x", true},
      {"/record/+/7/x", "/record/res/8/x", false},
      {"/record/+", "/record/res/7", false},
      {"a/b", "a/b/", false},
      {"#", "$SYS/broker/uptime", false},
      {"+/broker/#", "$SYS/broker/uptime", false},
      {"$SYS/#", "$SYS/broker/uptime", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.match) << c.filter << " " << c.topic;
  }
}

}  // namespace
}  // namespace platform::mqtt
