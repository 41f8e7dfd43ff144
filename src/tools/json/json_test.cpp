#include "tools/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tools::json {
namespace {

struct Numbers {
  int64_t i = 0;
  uint8_t u8 = 0;
  std::vector<int32_t> v;
};

platform::Error decode(std::string_view text, const Options& options, Numbers* out) {
  nlohmann::json j;
  if (platform::Error err = Parse(text, &j, options)) return err;
  return ReadObject(j, "", options, [&](ObjectReader& r) {
    r.Read("i", &out->i).Read("u8", &out->u8).Read("v", &out->v);
  });
}

TEST(OptionsTest, EachOptionActsOnItsOwn) {
  const Options plain{};
  const Options floats{.whole_floats = true};
  const Options empty{.empty_body_error = true};
  const Options web{.wording = Wording::kWeb};
  const Options shallow{.max_depth = 2};
  const Options bus{.wording = Wording::kBus};
  struct Case {
    Options options;
    std::string text;
    std::string error;  // "" when the text must be accepted
  };
  const Case cases[] = {
      {plain, R"({"i":3.0})",
       "json: cannot unmarshal non-integer number into field i of type int64"},
      {web, R"({"i":3.0})", "json: cannot unmarshal number into field i of type int64"},
      {floats, R"({"i":3.0,"v":[1e2]})", ""},
      {floats, R"({"i":1.5})", "json: number with a fraction for field i of type int64"},
      {floats, R"({"v":[1,2.5]})", "json: number with a fraction for field v[1] of type int32"},
      {plain, "", "unexpected end of JSON input"},
      {web, "", "json: invalid JSON at byte 1"},
      {empty, "", "json: empty request body"},
      {empty, "{", "unexpected end of JSON input"},
      {shallow, R"({"v":[1]})", ""},
      {shallow, R"({"a":{"b":[1]}})", "json: nested deeper than 2"},
      {plain, R"({"a":)" + std::string(100, '[') + std::string(100, ']') + "}", ""},
      {bus, "", "json: syntax error at byte 1"},
      {bus, R"({"i":1.5})", "json: cannot unmarshal number into field i of type int64"},
      {bus, R"({"u8":256})", "json: cannot unmarshal number into field u8 of type uint8"},
  };
  for (const Case& c : cases) {
    Numbers n;
    EXPECT_EQ(decode(c.text, c.options, &n).Message(), c.error) << c.text;
  }
}

TEST(OptionsTest, WholeFloatsKeepToTheFieldsRange) {
  const Options floats{.whole_floats = true};
  Numbers n;
  ASSERT_FALSE(decode(R"({"i":-9223372036854775808.0,"u8":255.0})", floats, &n));
  EXPECT_EQ(n.i, INT64_MIN);
  EXPECT_EQ(n.u8, 255);

  const std::pair<std::string, std::string> refused[] = {
      {R"({"i":9223372036854775808.0})", "json: number out of range for field i of type int64"},
      {R"({"u8":256.0})", "json: number out of range for field u8 of type uint8"},
      {R"({"u8":-1.0})", "json: number out of range for field u8 of type uint8"},
  };
  for (const auto& [text, error] : refused) {
    Numbers r;
    EXPECT_EQ(decode(text, floats, &r).Message(), error) << text;
  }
}

// A text cut anywhere before its end reads as unfinished, never as a syntax
// error: that is how a file still being written is told from a bad one.
TEST(ParseTest, TextThatEndsEarlyIsUnfinished) {
  const std::string whole = "{\"name\":\"\u8bfe\u7a0b\",\"n\":[1,2.5,true,null],\"o\":{}}";
  const Options plain{};
  nlohmann::json j;
  ASSERT_FALSE(Parse(whole, &j, plain));
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    platform::Error err = Parse(whole.substr(0, cut), &j, plain);
    EXPECT_TRUE(err.Is(ErrUnexpectedEnd())) << cut << ": " << err.Message();
  }
  for (const char* bad : {"{\"a\":}", "{\"a\" 1}", "[1,]", "{\"a\":1}x"}) {
    platform::Error err = Parse(bad, &j, plain);
    EXPECT_TRUE(err) << bad;
    EXPECT_FALSE(err.Is(ErrUnexpectedEnd())) << bad << ": " << err.Message();
  }
}

// A record read inside another keeps the options of its own reader.
constexpr Options kOuter{.wording = Wording::kWeb, .whole_floats = true};
constexpr Options kInner{};

struct Inner {
  int32_t n = 0;
};

struct Outer {
  int32_t n = 0;
  Inner inner;
  std::vector<Inner> list;
};

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, Inner* out) {
  return ReadObject(j, path, kInner, [&](ObjectReader& r) { r.Read("n", &out->n); });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, Outer* out) {
  return ReadObject(j, path, kOuter, [&](ObjectReader& r) {
    r.Read("n", &out->n).Read("inner", &out->inner).Read("list", &out->list);
  });
}

platform::Error decodeOuter(std::string_view text, Outer* out) {
  nlohmann::json j;
  if (platform::Error err = Parse(text, &j, kOuter)) return err;
  return ReadValue(j, "", out, kOuter);
}

TEST(NestingTest, InnerRecordsKeepTheirOwnOptions) {
  Outer o;
  ASSERT_FALSE(decodeOuter(R"({"n":3.0,"inner":{"n":4},"list":[{"n":5}]})", &o));
  EXPECT_EQ(o.n, 3);
  EXPECT_EQ(o.inner.n, 4);
  ASSERT_EQ(o.list.size(), 1u);
  EXPECT_EQ(o.list[0].n, 5);

  const std::pair<std::string, std::string> cases[] = {
      {R"({"inner":{"n":3.0}})",
       "json: cannot unmarshal non-integer number into field inner.n of type int32"},
      {R"({"list":[{"n":1},{"n":2.0}]})",
       "json: cannot unmarshal non-integer number into field list[1].n of type int32"},
      {R"(null)", ""},
      {R"([])", "json: cannot unmarshal array into a value of type object"},
  };
  for (const auto& [text, error] : cases) {
    Outer r;
    EXPECT_EQ(decodeOuter(text, &r).Message(), error) << text;
  }
}

}  // namespace
}  // namespace tools::json
