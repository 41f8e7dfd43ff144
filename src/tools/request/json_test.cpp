/*
 * Checks reply decoding end to end through DecodeJSON, reading a Record of scalars, narrow
 * integers, a vector, an optional and a list of nested records via ReadJSON overloads found by
 * argument-dependent lookup. The tests cover absent and null members, case-insensitive key
 * matching and its precedence, and the exact error text for wrong kinds, out-of-range integers,
 * nested paths and malformed input.
 */
#include "tools/request/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools::request {
namespace {

struct Inner {
  std::string n;
};

// The non-zero defaults of s and i show whether a missing or null member left the field untouched.
struct Record {
  std::string s = "unset";
  int64_t i = 7;
  int8_t i8 = 0;
  int16_t i16 = 0;
  uint8_t u8 = 0;
  bool b = false;
  std::vector<int64_t> v;
  std::optional<Inner> o;
  std::vector<Inner> list;
};

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, Inner* out) {
  return ReadObject(j, path, [&](ObjectReader& r) { r.Read("n", &out->n); });
}

// Each Read returns the reader so the calls chain; every name is matched against the JSON keys
// exactly or, failing that, ignoring case.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, Record* out) {
  return ReadObject(j, path, [&](ObjectReader& r) {
    r.Read("s", &out->s)
        .Read("i", &out->i)
        .Read("i8", &out->i8)
        .Read("i16", &out->i16)
        .Read("u8", &out->u8)
        .Read("b", &out->b)
        .Read("v", &out->v)
        .Read("o", &out->o)
        .Read("list", &out->list);
  });
}

TEST(JSONReaderTest, AcceptsWhatFitsAndLeavesWhatIsAbsent) {
  Record r;
  // The body also holds an unknown member "extra", which must be ignored without error, and a null
  // inside v.
  ASSERT_FALSE(DecodeJSON(R"({"i":null,"I8":-128,"i16":32767,"u8":255,"b":true,"v":[1,null,3],
                              "o":{"n":"inner"},"list":[{"n":"a"},{"N":"b"}],"extra":{"x":[1]}})",
                          &r));
  EXPECT_EQ(r.s, "unset");  // missing
  EXPECT_EQ(r.i, 7);        // null
  EXPECT_EQ(r.i8, -128);    // found regardless of case
  EXPECT_EQ(r.i16, 32767);
  EXPECT_EQ(r.u8, 255);
  EXPECT_TRUE(r.b);
  // [1,null,3] yields {1,0,3]: the null element still takes its slot and holds 0.
  EXPECT_EQ(r.v, (std::vector<int64_t>{1, 0, 3}));
  ASSERT_TRUE(r.o.has_value());
  EXPECT_EQ(r.o->n, "inner");
  ASSERT_EQ(r.list.size(), 2u);
  // list[1] was written with key "N" and is still found by case folding.
  EXPECT_EQ(r.list[1].n, "b");
}

TEST(JSONReaderTest, ExactKeyWinsOverOtherCase) {
  Record r;
  // Both spellings are present; the exact "s" is taken even though "S" comes first in the text.
  ASSERT_FALSE(DecodeJSON(R"({"S":"fold","s":"exact"})", &r));
  EXPECT_EQ(r.s, "exact");
}

TEST(JSONReaderTest, RejectsWrongKindsAndOutOfRangeIntegers) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Integer bounds are checked exactly: 128 and -129 are one past int8's range, 40000 exceeds
  // int16, 9223372036854775808 is one past int64's maximum, and -1 is below uint8. Nested failures
  // are named by paths such as v[1], o.n and list[1].
  const Case cases[] = {
      {R"({"i":"12"})", "json: cannot unmarshal string into field i of type int64"},
      {R"({"s":12})", "json: cannot unmarshal number into field s of type string"},
      {R"({"i":1.5})", "json: cannot unmarshal non-integer number into field i of type int64"},
      {R"({"i":9223372036854775808})", "json: number out of range for field i of type int64"},
      {R"({"i8":128})", "json: number out of range for field i8 of type int8"},
      {R"({"i8":-129})", "json: number out of range for field i8 of type int8"},
      {R"({"i16":40000})", "json: number out of range for field i16 of type int16"},
      {R"({"u8":-1})", "json: number out of range for field u8 of type uint8"},
      {R"({"b":1})", "json: cannot unmarshal number into field b of type bool"},
      {R"({"v":[1,"2"]})", "json: cannot unmarshal string into field v[1] of type int64"},
      {R"({"v":{}})", "json: cannot unmarshal object into field v of type array"},
      {R"({"o":{"n":false}})", "json: cannot unmarshal bool into field o.n of type string"},
      {R"({"list":[{"n":"a"},[]]})",
       "json: cannot unmarshal array into field list[1] of type object"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
      {"", "unexpected end of JSON input"},
      {R"({"s":"x")", "unexpected end of JSON input"},
      {"<html>", "json: syntax error at offset 0"},
      // The text read so far never shows in the error.
      {"{\"s\":\"secret-\x01\"}", "json: syntax error at offset 13"},
  };
  // Each case decodes into a fresh Record. In the last case the control byte follows 13 bytes of
  // text, so it is reported as offset 13, and the expected message holds none of that text.
  for (const Case& c : cases) {
    Record r;
    EXPECT_EQ(DecodeJSON(c.body, &r).Message(), c.want) << c.body;
  }
}

}  // namespace
}  // namespace tools::request
