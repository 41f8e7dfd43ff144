/*
 * Checks GetTopicValue on each family's layout and on rejected topics, where each rejection must
 * log one warning naming the failed rule, and checks that ToString writes empty fields as empty
 * segments.
 */
#include "adapter/lib/topic/topic.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace adapter::lib::topic {
namespace {

TEST(GetTopicValueTest, ParsesEachFamily) {
  struct Case {
    std::string topic, app, direction, id, primitive;
  };
  // A topic of exactly four segments leaves Primitive empty, and segments past five are dropped.
  // Without a leading slash, as in "a/b/c/d", "a" is segment 0 and is never read.
  const Case cases[] = {
      {"/record/input/7/GetRecordReq", "record", "input", "7", "GetRecordReq"},
      {"/record/res/12/LoginRsp", "record", "res", "12", "LoginRsp"},
      {"/record/res/12/", "record", "res", "12", ""},
      {"/record/res/12", "record", "res", "12", ""},
      {"/record/res/12/LoginRsp/extra", "record", "res", "12", "LoginRsp"},
      {"/app/quarn/state/AppStateReport", "app", "", "", "AppStateReport"},
      {"/app/quarn/state", "app", "", "", ""},
      {"/iot/output/dev1/Ignored", "iot", "output", "dev1", ""},
      {"/quarn/x/report/dev2/Status", "quarn", "output", "dev2", "Status"},
      {"/quarn/x/config/dev3", "quarn", "input", "dev3", ""},
      {"/quarn/x/control/dev4/Open", "quarn", "input", "dev4", "Open"},
      {"/protocol/x/state/dev5", "protocol", "output", "dev5", ""},
      {"a/b/c/d", "b", "c", "d", ""},
  };
  for (const auto& c : cases) {
    auto v = GetTopicValue(c.topic);
    ASSERT_TRUE(v.has_value()) << c.topic;
    EXPECT_EQ(v->AppName, c.app) << c.topic;
    EXPECT_EQ(v->Direction, c.direction) << c.topic;
    EXPECT_EQ(v->ID, c.id) << c.topic;
    EXPECT_EQ(v->Primitive, c.primitive) << c.topic;
    EXPECT_EQ(v->SrcString(), c.topic);
  }
}

TEST(GetTopicValueTest, RejectsMalformedTopicsNamingTheRule) {
  struct Case {
    std::string topic, line;
  };
  const Case cases[] = {
      {"", "[PROTOCOL V3]topic error, must split by '/', topic:"},
      {"/a", "[PROTOCOL V3]topic error, must split by '/', topic:/a"},
      {"/a/b", "[PROTOCOL V3]topic error, must split by '/', topic:/a/b"},
      {"/quarn/x/report", "[PROTOCOL V3]topic error, must split by '/', topic:/quarn/x/report"},
      {"/quarn/x/status/dev", "invalid topic :/quarn/x/status/dev"},
      {"/quarn/x/Report/dev", "invalid topic :/quarn/x/Report/dev"},
      {"/protocol/x/state", "[PROTOCOL V3]topic error, must split by '/', topic:/protocol/x/state"},
      {"/protocol/x/online/dev", "invalid topic :/protocol/x/online/dev"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so the one-line count is per topic.
    tests::support::LogCapture log;
    auto v = GetTopicValue(c.topic);
    ASSERT_FALSE(v.has_value()) << c.topic;
    EXPECT_EQ(v.error().Message(), "invalid topic");
    ASSERT_EQ(log.Lines().size(), 1u) << c.topic;
    // Only the msg part of the captured line is compared.
    EXPECT_NE(log.Lines()[0].find("level=warning msg=\"" + c.line + "\""), std::string::npos)
        << log.Lines()[0];
  }
}

TEST(ValueTest, ToStringWritesFourSegments) {
  Value v;
  v.AppName = "sso";
  v.Direction = "input";
  // Empty ID and Primitive still give their slashes.
  EXPECT_EQ(v.ToString(), "/sso/input//");
  v.ID = "1";
  v.Primitive = "LoginReq";
  EXPECT_EQ(v.ToString(), "/sso/input/1/LoginReq");
}

}  // namespace
}  // namespace adapter::lib::topic
