#include "tools/api/json.h"

#include <gtest/gtest.h>

#include <thread>

#include "tools/api/testing.h"

namespace tools::api {
namespace {

struct Inner {
  std::string Host;
  std::vector<int32_t> Ports;
};

struct Request {
  int32_t Page = 0;
  uint32_t Limit = 0;
  int64_t ID = 0;
  std::string Name = "kept";
  bool All = false;
  double Ratio = 0;
  std::vector<std::string> Ids;
  Inner Net;
};

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, Inner* out) {
  return ReadObject(
      j, path, [&](ObjectReader& r) { r.Read("host", &out->Host).Read("ports", &out->Ports); });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, Request* out) {
  return ReadObject(j, path, [&](ObjectReader& r) {
    r.Read("page", &out->Page)
        .Read("limit", &out->Limit)
        .Read("id", &out->ID)
        .Read("name", &out->Name)
        .Read("all", &out->All)
        .Read("ratio", &out->Ratio)
        .Read("ids", &out->Ids)
        .Read("net", &out->Net);
  });
}

TEST(BindTest, StrictKindsAndNumbers) {
  struct Case {
    std::string body;
    std::string error;  // "" when the body must be accepted
  };
  const Case cases[] = {
      {"", "json: empty request body"},
      {"page=1", "json: invalid JSON at byte 1"},
      {R"({"page":1)", "json: invalid JSON at byte 10"},
      {R"({"page":1} x)", "json: invalid JSON at byte 12"},
      {"[1]", "json: cannot unmarshal array into a value of type object"},
      {R"("text")", "json: cannot unmarshal string into a value of type object"},
      {R"({"page":"1"})", "json: cannot unmarshal string into field page of type int32"},
      {R"({"page":1.5})", "json: number with a fraction for field page of type int32"},
      {R"({"page":2147483648})", "json: number out of range for field page of type int32"},
      {R"({"page":-2147483649})", "json: number out of range for field page of type int32"},
      {R"({"page":1e10})", "json: number out of range for field page of type int32"},
      {R"({"limit":-1})", "json: number out of range for field limit of type uint32"},
      {R"({"id":9223372036854775808})", "json: number out of range for field id of type int64"},
      {R"({"name":5})", "json: cannot unmarshal number into field name of type string"},
      {R"({"all":1})", "json: cannot unmarshal number into field all of type bool"},
      {R"({"ratio":"x"})", "json: cannot unmarshal string into field ratio of type float64"},
      {R"({"ids":"a"})", "json: cannot unmarshal string into field ids of type array"},
      {R"({"ids":["a",2]})", "json: cannot unmarshal number into field ids[1] of type string"},
      {R"({"net":[]})", "json: cannot unmarshal array into field net of type object"},
      {R"({"net":{"ports":[1,2.5]}})",
       "json: number with a fraction for field net.ports[1] of type int32"},
      {std::string(100, '[') + std::string(100, ']'), "json: nested deeper than 64"},
      {R"({"page":3.0,"limit":1e2,"id":-9223372036854775808})", ""},
      {R"({"page":null,"name":null,"ids":null,"net":null})", ""},
      {R"({"unknown":{"deep":[1,2,3]},"PAGE":7})", ""},
  };
  for (const auto& c : cases) {
    Request r;
    platform::Error err = DecodeJSON(c.body, &r);
    EXPECT_EQ(err.Message(), c.error) << c.body;
  }
}

TEST(BindTest, ValuesMissingKeysAndLetterCase) {
  Request r;
  ASSERT_FALSE(DecodeJSON(R"({"page":3.0,"limit":1e2,"id":-9223372036854775808,"all":true,)"
                          R"("ratio":0.5,"ids":["a","b"],"net":{"host":"h","ports":[21,22]}})",
                          &r));
  EXPECT_EQ(r.Page, 3);
  EXPECT_EQ(r.Limit, 100u);
  EXPECT_EQ(r.ID, INT64_MIN);
  EXPECT_EQ(r.Name, "kept");  // missing: left as it was
  EXPECT_TRUE(r.All);
  EXPECT_EQ(r.Ratio, 0.5);
  EXPECT_EQ(r.Ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Net.Host, "h");
  EXPECT_EQ(r.Net.Ports, (std::vector<int32_t>{21, 22}));

  Request n;
  ASSERT_FALSE(DecodeJSON(R"({"name":null,"Page":4,"page":5,"LIMIT":6})", &n));
  EXPECT_EQ(n.Name, "kept");
  EXPECT_EQ(n.Page, 5);  // the exact key wins over a case-folded one
  EXPECT_EQ(n.Limit, 6u);
}

TEST(BindTest, DumpReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(Dump(nlohmann::ordered_json{{"z", 1}, {"a", "x\xff"}}),
            "{\"z\":1,\"a\":\"x\xEF\xBF\xBD\"}");
  EXPECT_EQ(*Data(std::vector<int>{1, 2}), "[1,2]");
}

// Through the server: the unread body is what BindJSON reads, and a bad one
// becomes code 4 with the reader's text.
TEST(BindTest, HandlersAnswerCode4ForAnUnreadableBody) {
  App app(ServerOptions{.threads = 4});
  Group(app, "").Post("/bind", [](Context& ctx) -> std::expected<Reply, Error> {
    Request r;
    if (auto err = BindJSON(ctx, &r)) return Fail(WithParamsInvalidError(err));
    return Data(r.Page);
  });
  ASSERT_FALSE(app.Bind("127.0.0.1", 0));
  std::thread t([&] { app.Serve(); });

  const std::pair<std::string, std::string> cases[] = {
      {R"({"page":12})", R"({"data":12,"message":"success","status":0})"},
      {"", R"({"message":"参数无效: json: empty request body","status":4})"},
      {R"({"page":true})", R"({"message":"参数无效: json: cannot unmarshal bool into field page )"
                           R"(of type int32","status":4})"},
  };
  for (const auto& [body, reply] : cases) {
    auto r =
        testing::Call(app.Port(), "POST", "/bind", {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, reply);
  }
  std::string huge(kMaxMemoryBody + 1, ' ');
  auto r = testing::Call(app.Port(), "POST", "/bind", {}, huge);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"message":"参数无效: request body larger than 16777216 bytes","status":4})");
  app.Stop();
  t.join();
}

}  // namespace
}  // namespace tools::api
