/*
 * Tests three things: decoding JSON into structs through ReadJSON overloads, JSON output from Dump
 * and JSONWriter, and BindJSON inside a running App. Each ReadJSON overload hands ReadObject a
 * callback that chains ObjectReader::Read over the struct's keys. The "net" key uses the Inner
 * overload, and its errors show the full path, such as "net.ports[1]". The writer tests build the
 * same document twice, once with JSONWriter and once as an ordered_json value for Dump, and
 * require the same bytes.
 */
#include "tools/api/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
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
  // Starts as "kept" rather than empty, so the tests can see that a missing key or a null leaves
  // the field as it was.
  std::string Name = "kept";
  bool All = false;
  double Ratio = 0;
  std::vector<std::string> Ids;
  Inner Net;
};

// Reached through the chained Read of "net". An error inside it still names the outer field, as
// the "net.ports[1]" case shows.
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
  // Byte positions count from 1. In "page=1" the first byte fails. `{"page":1` has 9 bytes and
  // fails at byte 10, one past its end. In `{"page":1} x` the 'x' is byte 12. 2147483648 and
  // -2147483649 lie just outside int32. 9223372036854775808 is one past int64's maximum. 1e10 is
  // whole but too large, so it fails as out of range, not as a fraction. The 100 nested brackets
  // fail on depth before any check of kind.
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
  // Message() of a success is compared with the empty expected text.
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
  // 3.0 is accepted for an int32 because it has no fraction, and 1e2 for a uint32 gives 100.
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
  // "LIMIT" has no exact match in the object, so the case-folded key fills Limit. A null for name
  // leaves it untouched.
  ASSERT_FALSE(DecodeJSON(R"({"name":null,"Page":4,"page":5,"LIMIT":6})", &n));
  EXPECT_EQ(n.Name, "kept");
  EXPECT_EQ(n.Page, 5);  // the exact key wins over a case-folded one
  EXPECT_EQ(n.Limit, 6u);
}

// ordered_json keeps "z" before "a" as inserted. The 0xff byte, which UTF-8 never uses, comes out
// as U+FFFD (EF BF BD).
TEST(BindTest, DumpReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(Dump(nlohmann::ordered_json{{"z", 1}, {"a", "x\xff"}}),
            "{\"z\":1,\"a\":\"x\xEF\xBF\xBD\"}");
  EXPECT_EQ(*Data(std::vector<int>{1, 2}), "[1,2]");
}

// The writer must give Dump's bytes: replies are compared whole.
TEST(JSONWriterTest, WritesWhatDumpWrites) {
  // Each text also forms a key, so escaping is compared in keys as well as in values.
  const std::string texts[] = {
      "",
      "plain text",
      "更新设备信息",
      "\xf0\x9f\x98\x80 \xe2\x80\xa8 \x7f",  // 4 bytes, U+2028, DEL: as they are
      "quote\" back\\slash /",
      "\b\f\n\r\t\x01\x1f",
      std::string("nul\0inside", 10),
      "x\xff",             // never a UTF-8 byte
      "\xe6\x9b",          // cut short at the end
      "\xe6\x9bz\xe6",     // cut short, then more
      "\xc0\xaf\xc1\xbf",  // overlong
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\x80\xbf",          // continuation bytes alone
  };
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  JSONWriter out;
  out.BeginObject();
  for (size_t i = 0; i < std::size(texts); ++i) {
    // The index suffix keeps every key distinct, since ordered_json would merge equal keys while
    // the writer would write both.
    values["k" + texts[i] + std::to_string(i)] = texts[i];
    out.Member("k" + texts[i] + std::to_string(i), texts[i]);
  }
  values["min"] = INT64_MIN;
  values["max"] = UINT64_MAX;
  // int8_t is a character type on common platforms, so this checks that -7 is written as a number.
  values["small"] = int8_t{-7};
  values["rows"] = {nlohmann::ordered_json::object(), {{"id", 1}, {"list", {1, 2}}}};
  values["empty"] = nlohmann::ordered_json::array();
  out.Member("min", INT64_MIN).Member("max", UINT64_MAX).Member("small", int8_t{-7});
  // These writer calls mirror values["rows"]: an empty object, then an object holding "id" and the
  // list [1,2].
  out.Key("rows").BeginArray().BeginObject().EndObject();
  out.BeginObject().Member("id", 1).Key("list").BeginArray().Value(1).Value(2).EndArray();
  out.EndObject().EndArray();
  out.Key("empty").BeginArray().EndArray().EndObject();
  EXPECT_EQ(std::move(out).Text(), Dump(values));

  JSONWriter raw;
  // Raw inserts its text as one element, unescaped, and the writer still places the comma between
  // it and "b".
  raw.BeginArray().Raw(R"({"a":[1]})").Value("b").EndArray();
  EXPECT_EQ(std::move(raw).Text(), R"([{"a":[1]},"b"])");
}

// Random texts, heavy in the bytes where UTF-8 decoding and escaping decide.
TEST(JSONWriterTest, RandomTextsComeOutAsDumpWritesThem) {
  const unsigned char bytes[] = {0x00, 0x09, 0x1f, 0x20, '"',  '\\', 'a',  0x7f,
                                 0x80, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0,
                                 0xe6, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  // The fixed seed gives the same 20000 texts on every run, and a failing text is printed, so a
  // failure can be reproduced.
  std::mt19937 rng(11);
  for (int n = 0; n < 20000; ++n) {
    // Lengths run from 0 to 8 bytes, which gives empty texts and multi-byte sequences cut short.
    std::string text(rng() % 9, ' ');
    for (char& c : text) c = static_cast<char>(bytes[rng() % std::size(bytes)]);
    JSONWriter out;
    out.Value(text);
    ASSERT_EQ(std::move(out).Text(), Dump(text)) << ::testing::PrintToString(text);
  }
}

// Through the server: the unread body is what BindJSON reads, and a bad one
// becomes code 4 with the reader's text.
TEST(BindTest, HandlersAnswerCode4ForAnUnreadableBody) {
  // Binding to port 0 lets the system choose the port, which is read back through app.Port().
  // Serve blocks on its own thread until Stop.
  App app(ServerOptions{.threads = 4});
  Group(app, "").Post("/bind", [](Context& ctx) -> std::expected<Reply, Error> {
    Request r;
    // A BindJSON error is wrapped as a parameter error, and its text is kept after the reply's
    // fixed prefix.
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
    // Decoding failures still answer HTTP 200: the failure is the "status" field of the JSON
    // reply.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, reply);
  }
  // One byte past kMaxMemoryBody, sent without a Content-Type. The reply names the limit in bytes.
  std::string huge(kMaxMemoryBody + 1, ' ');
  auto r = testing::Call(app.Port(), "POST", "/bind", {}, huge);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"message":"参数无效: request body larger than 16777216 bytes","status":4})");
  // Stop must come before join, since Serve returns only after a stop.
  app.Stop();
  t.join();
}

}  // namespace
}  // namespace tools::api
