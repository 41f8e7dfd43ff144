/*
 * Table-driven gtest cases for the JSON codec. Most compare the exact bytes from Marshal, or the
 * exact message of the error from Unmarshal, with expected strings. Records describe their members
 * through a free JSONFields function that gives each member a name and an optional tag. The
 * omitempty-with-invalid test goes lower: WithTag builds a one-field table through the detail
 * helpers, so a single member can be encoded under any tag text. The other tests cover string
 * escaping, number formatting, tag names, embedding, containers, cycles, MarshalJSON hooks, key
 * matching, error order, refused targets, nesting depth and Number.
 */
#include "adapter/lib/system/utils/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace adapter::lib::system::utils::json {
namespace {

// One field of each kind the skip text is read for, each tagged omitempty
// with the invalid text under test.
struct Skips {
  bool B = false;
  int64_t I = 0;
  int8_t I8 = 0;
  uint64_t U = 0;
  // Paired with the uint64 U to show that the text "-1" matches only the 64-bit largest value.
  uint32_t U32 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  std::vector<int> L;
};

// Encodes v with member M as its only field, under the given tag. Returns the encoder output, or
// "error: " plus the message when the encoder records an error. Both accessors cast the record
// pointer back to Skips, so the table works only with Skips objects.
template <auto M>
std::string WithTag(const Skips& v, const std::string& tag) {
  // A record type per tag would be clumsy: one field, its table built per call.
  detail::RawRecord raw{[] { return std::string("json.Skips"); }, {}};
  detail::RawField f;
  f.name = "X";
  f.tag = tag;
  // Each accessor turns a record pointer into the address of member M, one read-only and one
  // writable.
  f.value = {[](const void* r) -> const void* { return &(static_cast<const Skips*>(r)->*M); },
             [](void* r) -> void* { return &(static_cast<Skips*>(r)->*M); }};
  // The ops come from the member's type with const and reference removed, so the field is read as
  // a bool, int8, float, list and so on.
  f.ops = detail::OpsOf<std::remove_cvref_t<decltype(v.*M)>>();
  raw.fields.push_back(f);
  // The tag's name "x" overrides the field name "X", which is why every expected output uses the
  // key "x".
  const detail::FieldTable table = detail::BuildTable(raw);
  detail::Encoder e;
  detail::EncodeRecord(e, &v, table);
  // Any partial output is dropped when the encoder holds an error.
  return e.err ? "error: " + e.err.Message() : e.out;
}

// With omitempty and a readable invalid text, the field is skipped only when its value equals that
// text read as the field's type. A zero value is written otherwise: an empty string under
// invalid:"none" gives {"x":""}. An invalid text that cannot be read as the field's type matches
// nothing, while an empty one falls back to plain omitempty.
TEST(SkipValueTest, OmitemptyLeavesOutTheInvalidValueInsteadOfTheEmptyOne) {
  Skips v;
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string want;
  };
  // Returns a default Skips changed by fn, so every case starts from zeroed fields and the shared
  // v stays untouched.
  auto set = [&](auto fn) {
    Skips copy;
    fn(copy);
    return copy;
  };
  const Case cases[] = {
      {"int 0 skipped", [&] { return WithTag<&Skips::I>(v, R"(json:"x,omitempty" invalid:"0")"); },
       "{}"},
      {"int 5 written",
       [&] {
         return WithTag<&Skips::I>(set([](Skips& s) { s.I = 5; }),
                                   R"(json:"x,omitempty" invalid:"0")");
       },
       R"({"x":5})"},
      {"int matches a signed text",
       [&] {
         // The text is read at the int8 width: -7 matches "-7".
         return WithTag<&Skips::I8>(set([](Skips& s) { s.I8 = -7; }),
                                    R"(json:"x,omitempty" invalid:"-7")");
       },
       "{}"},
      {"int with a plus sign",
       [&] {
         // A leading plus sign is accepted when the text is read, so 7 matches "+7".
         return WithTag<&Skips::I>(set([](Skips& s) { s.I = 7; }),
                                   R"(json:"x,omitempty" invalid:"+7")");
       },
       "{}"},
      {"int text that cannot be read",
       [&] { return WithTag<&Skips::I>(v, R"(json:"x,omitempty" invalid:"zero")"); }, R"({"x":0})"},
      {"empty text written under its skip",
       [&] { return WithTag<&Skips::S>(v, R"(json:"x,omitempty" invalid:"none")"); },
       R"({"x":""})"},
      {"text equal to its skip",
       [&] {
         return WithTag<&Skips::S>(set([](Skips& s) { s.S = "none"; }),
                                   R"(json:"x,omitempty" invalid:"none")");
       },
       "{}"},
      {"without omitempty always written",
       [&] { return WithTag<&Skips::I>(v, R"(json:"x" invalid:"0")"); }, R"({"x":0})"},
      {"empty skip is plain omitempty (empty)",
       [&] { return WithTag<&Skips::S>(v, R"(json:"x,omitempty" invalid:"")"); }, "{}"},
      {"empty skip is plain omitempty (set)",
       [&] {
         return WithTag<&Skips::S>(set([](Skips& s) { s.S = "a"; }),
                                   R"(json:"x,omitempty" invalid:"")");
       },
       R"({"x":"a"})"},
      {"bool false skipped",
       [&] { return WithTag<&Skips::B>(v, R"(json:"x,omitempty" invalid:"false")"); }, "{}"},
      {"bool true written",
       [&] {
         return WithTag<&Skips::B>(set([](Skips& s) { s.B = true; }),
                                   R"(json:"x,omitempty" invalid:"false")");
       },
       R"({"x":true})"},
      {"bool true skipped by T",
       [&] {
         // "T" reads as true, so a true field is skipped, while "yes" is not a readable bool and
         // never matches.
         return WithTag<&Skips::B>(set([](Skips& s) { s.B = true; }),
                                   R"(json:"x,omitempty" invalid:"T")");
       },
       "{}"},
      {"bool text yes never matches",
       [&] { return WithTag<&Skips::B>(v, R"(json:"x,omitempty" invalid:"yes")"); },
       R"({"x":false})"},
      {"unsigned -1 matches the 64-bit largest value",
       [&] {
         // "-1" matches 18446744073709551615 in a uint64 field but not 4294967295 in the uint32
         // field of the next case.
         return WithTag<&Skips::U>(
             set([](Skips& s) { s.U = std::numeric_limits<uint64_t>::max(); }),
             R"(json:"x,omitempty" invalid:"-1")");
       },
       "{}"},
      {"unsigned -1 never matches a 32-bit field",
       [&] {
         return WithTag<&Skips::U32>(
             set([](Skips& s) { s.U32 = std::numeric_limits<uint32_t>::max(); }),
             R"(json:"x,omitempty" invalid:"-1")");
       },
       R"({"x":4294967295})"},
      {"float32 0.1 does not match 0.1",
       [&] {
         // 0.1f is not the same value as the double 0.1, so no match, yet it is still written in
         // its shortest float32 form "0.1". The value 0.5 is exact at both widths and matches even
         // when spelled "5e-1".
         return WithTag<&Skips::F32>(set([](Skips& s) { s.F32 = 0.1f; }),
                                     R"(json:"x,omitempty" invalid:"0.1")");
       },
       R"({"x":0.1})"},
      {"float64 0.1 matches 0.1",
       [&] {
         return WithTag<&Skips::F64>(set([](Skips& s) { s.F64 = 0.1; }),
                                     R"(json:"x,omitempty" invalid:"0.1")");
       },
       "{}"},
      {"float32 0.5 matches 0.5",
       [&] {
         return WithTag<&Skips::F32>(set([](Skips& s) { s.F32 = 0.5f; }),
                                     R"(json:"x,omitempty" invalid:"5e-1")");
       },
       "{}"},
      {"a list never matches and is not tested for emptiness",
       [&] { return WithTag<&Skips::L>(v, R"(json:"x,omitempty" invalid:"[]")"); }, R"({"x":[]})"},
  };
  // The case name is printed with a failing comparison so the bad row can be found.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
}

struct Text {
  std::string S;
};
// Registers S under the key "s".
void JSONFields(Fields<Text>& f) { f.Field<&Text::S>("S", R"(json:"s")"); }

TEST(MarshalTest, TextsAreEscapedAsTheCodecWritesThem) {
  struct Case {
    std::string text, json;
  };
  const Case cases[] = {
      {"q\"b\\s/", R"(q\"b\\s/)"},
      {"\n\r\t", R"(\n\r\t)"},
      {"\b\f\x01\x1f", R"(\u0008\u000c\u0001\u001f)"},
      {"<a&b>", R"(\u003ca\u0026b\u003e)"},
      {"教室\xE2\x80\xA8\xE2\x80\xA9", "教室\\u2028\\u2029"},
      {"a\xff"
       "b\xc3",
       R"(a\ufffdb\ufffd)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(Text{c.text}).value(), R"({"s":")" + c.json + R"("})") << c.json;
  }
  std::string html;
  // HTMLEscape appends to html, escaping only <, >, & and the line separators; every other byte,
  // "/" included, is copied as is.
  HTMLEscape(&html, "<p>&\xE2\x80\xA8</p>");
  EXPECT_EQ(html, R"(\u003cp\u003e\u0026\u2028\u003c/p\u003e)");
}

struct Numbers {
  double D = 0;
  float F = 0;
  int32_t I = 0;
  bool B = false;
  std::string S;
};
// The ",string" option writes the encoded value inside quotes: I = 5 gives "5" and B gives "true".
// S is encoded first and then quoted again, so a"b comes out as "\"a\"b\"". An empty tag name
// keeps the member name "I".
void JSONFields(Fields<Numbers>& f) {
  f.Field<&Numbers::D>("D")
      .Field<&Numbers::F>("F")
      .Field<&Numbers::I>("I", R"(json:",string")")
      .Field<&Numbers::B>("B", R"(json:"b,string")")
      .Field<&Numbers::S>("S", R"(json:"s,string")");
}

TEST(MarshalTest, NumbersInShortestFormAndTheStringOption) {
  Numbers n{0.1, 0.1f, 5, true, "a\"b"};
  EXPECT_EQ(Marshal(n).value(), R"({"D":0.1,"F":0.1,"I":"5","b":"true","s":"\"a\"b\""})");
  struct Case {
    double d;
    std::string json;
  };
  // Decimal form is used for magnitudes from 1e-6 up to below 1e21 and exponent form outside that
  // range: 1e-6 is "0.000001", 1e20 is written out in full, 1e21 is "1e+21" and 1e-7 is "1e-7".
  // Negative zero keeps its sign.
  const Case cases[] = {
      {1e-7, "1e-7"}, {1e-6, "0.000001"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
      {-0.0, "-0"},   {123.5, "123.5"},   {3, "3"},        {1.5e-300, "1.5e-300"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.d).value(), c.json) << c.json;
  // A float is written by the shortest text for its own width, so 1e-7f gives "1e-7" and not the
  // digits of its widened double.
  EXPECT_EQ(Marshal(1e-7f).value(), "1e-7");
  // The largest uint64 is written exactly rather than through a double.
  EXPECT_EQ(Marshal(std::numeric_limits<uint64_t>::max()).value(), "18446744073709551615");
}

TEST(MarshalTest, NotANumberFailsWithNoBytes) {
  struct Case {
    double d;
    std::string error;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  // Each non-finite D makes Marshal return only the error, with no output, and the message names
  // the value.
  for (const auto& c : cases) {
    Numbers n;
    n.S = "written before";
    n.D = c.d;
    auto out = Marshal(n);
    ASSERT_FALSE(out.has_value()) << c.error;
    EXPECT_EQ(out.error().Message(), c.error);
  }
  // A NaN inside a list fails the whole call in the same way.
  auto list = Marshal(std::vector<float>{1, std::nanf("")});
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(), "json: unsupported value: NaN");
}

struct Tags {
  int32_t Semi = 0;
  int32_t Punct = 0;
  int32_t Uni = 0;
  int32_t Dash = 0;
  int32_t Empty = 0;
  int32_t lower = 0;
};
// "a;b" is an invalid name, so the member name "Semi" is used and omitempty still applies. The
// punctuation name is accepted, with & < > escaped in the key, and so is the Unicode name. "-"
// drops Dash, and an empty name falls back to "Empty". The member named "lower" is never written,
// even with its own tag.
void JSONFields(Fields<Tags>& f) {
  f.Field<&Tags::Semi>("Semi", R"(json:"a;b,omitempty")")
      .Field<&Tags::Punct>("Punct", R"(json:"!#$%&()*+-./:<=>?@[]^_{|}~ ")")
      .Field<&Tags::Uni>("Uni", R"(json:"名前2")")
      .Field<&Tags::Dash>("Dash", R"(json:"-")")
      .Field<&Tags::Empty>("Empty", R"(json:",omitempty")")
      .Field<&Tags::lower>("lower", R"(json:"lower")");
}

TEST(MarshalTest, TagNames) {
  Tags t;
  t.Punct = 1;
  t.Uni = 2;
  t.Dash = 3;
  t.lower = 4;
  // A semicolon makes the name invalid: the field's own name, omitempty still counts.
  EXPECT_EQ(Marshal(t).value(), R"({"!#$%\u0026()*+-./:\u003c=\u003e?@[]^_{|}~ ":1,"名前2":2})");
  // Once Semi and Empty are non-zero, omitempty no longer drops them, and they appear under their
  // member names in registration order.
  t.Semi = 7;
  t.Empty = 8;
  EXPECT_EQ(Marshal(t).value(),
            R"({"Semi":7,"!#$%\u0026()*+-./:\u003c=\u003e?@[]^_{|}~ ":1,"名前2":2,"Empty":8})");
}

// Embedding: heads promoted, the shallowest key wins, a tagged one beats an
// untagged one at the same depth, a tie drops the key.
struct Inner {
  std::string Name;
  std::string Both;
  std::string Tied;
};
void JSONFields(Fields<Inner>& f) {
  f.Field<&Inner::Name>("Name").Field<&Inner::Both>("Both").Field<&Inner::Tied>("Tied");
}
struct Other {
  std::string Both;
  std::string Tied;
};
void JSONFields(Fields<Other>& f) {
  f.Field<&Other::Both>("Both", R"(json:"Both")").Field<&Other::Tied>("Tied");
}
struct Outer : Inner, Other {
  std::string Name;
  std::shared_ptr<Text> text;
};
// At depth 1, Inner's untagged "Both" loses to Other's tagged one, and the two untagged "Tied"
// members cancel out. Outer's own "name" differs from Inner's "Name" in case, so both keys are
// written.
void JSONFields(Fields<Outer>& f) {
  f.Embed<Inner>("Inner")
      .Embed<Other>("Other")
      .Field<&Outer::Name>("Name", R"(json:"name")")
      .EmbedPtr<&Outer::text>("text");
}

TEST(MarshalTest, EmbeddedRecordsArePromoted) {
  Outer o;
  o.Inner::Name = "inner";
  o.Inner::Both = "untagged";
  o.Other::Both = "tagged";
  o.Outer::Name = "outer";
  // No "Tied", and "s" left out while the embedded pointer is null.
  EXPECT_EQ(Marshal(o).value(), R"({"Name":"inner","Both":"tagged","name":"outer"})");
  o.text = std::make_shared<Text>(Text{"t"});
  EXPECT_EQ(Marshal(o).value(), R"({"Name":"inner","Both":"tagged","name":"outer","s":"t"})");

  Outer back;
  // Decoding "s" allocates the embedded Text. "NAME" lands in Inner's Name, and "both" lands in
  // Other's tagged Both, the key that won at encoding.
  ASSERT_FALSE(Unmarshal(R"({"s":"made","NAME":"x","both":"b"})", &back));
  ASSERT_NE(back.text, nullptr);
  EXPECT_EQ(back.text->S, "made");
  EXPECT_EQ(back.Inner::Name, "x");
  EXPECT_EQ(back.Other::Both, "b");
}

struct Node {
  int32_t V = 0;
  std::shared_ptr<Node> Next;
};
void JSONFields(Fields<Node>& f) { f.Field<&Node::V>("V").Field<&Node::Next>("Next"); }

TEST(MarshalTest, ContainersPointersAndCycles) {
  std::map<int, std::string> m{{9, "nine"}, {10, "ten"}};
  // Map keys are written as text and sorted as text, so "10" comes before "9".
  EXPECT_EQ(Marshal(m).value(), R"({"10":"ten","9":"nine"})");
  // A byte vector is written as one base64 string: 'h','i','!',0xff gives "aGkh/w==".
  EXPECT_EQ(Marshal(std::vector<uint8_t>{'h', 'i', '!', 0xff}).value(), R"("aGkh/w==")");
  // An empty optional is written as null.
  EXPECT_EQ(Marshal(std::optional<std::vector<int>>()).value(), "null");
  EXPECT_EQ(Marshal(std::array<int, 2>{1, 2}).value(), "[1,2]");
  EXPECT_EQ(Marshal(Node{1, std::make_shared<Node>(Node{2, nullptr})}).value(),
            R"({"V":1,"Next":{"V":2,"Next":null}})");

  auto a = std::make_shared<Node>();
  auto b = std::make_shared<Node>();
  a->Next = b;
  b->Next = a;
  auto out = Marshal(a);
  // Without the reset the two shared_ptrs keep each other alive. It runs before the asserts, so a
  // failing ASSERT cannot return early and skip it.
  a->Next.reset();  // break the cycle so the nodes go away
  ASSERT_FALSE(out.has_value());
  // The cycle error names the pointer type it went through.
  EXPECT_EQ(out.error().Message(), "json: unsupported value: encountered a cycle via *json.Node");
}

struct Hooked {
  std::string raw;
  // Returns raw as the hook output, or fails with "no" when raw is "fail".
  platform::Result<std::string> MarshalJSON() const {
    if (raw == "fail") return platform::Fail("no");
    return raw;
  }
};

TEST(MarshalTest, MarshalJSONIsCheckedAndCompacted) {
  // Hook output is checked, then compacted outside strings, and "<" inside a string is escaped.
  EXPECT_EQ(Marshal(Hooked{"{ \"a\" : [1, 2],\n \"b\": \"x y<\" }"}).value(),
            R"({"a":[1,2],"b":"x y\u003c"})");
  // A hook failure is wrapped with the type's name.
  EXPECT_EQ(Marshal(Hooked{"fail"}).error().Message(),
            "json: error calling MarshalJSON for type json.Hooked: no");
  // Hook output that does not parse is wrapped the same way, with the parser's own message inside.
  EXPECT_EQ(Marshal(Hooked{"{"}).error().Message(),
            "json: error calling MarshalJSON for type json.Hooked: json: invalid JSON at byte 2");
}

struct Reading {
  std::string Name;
  int32_t Count = 0;
  bool On = false;
  std::vector<int64_t> List;
  std::map<std::string, int32_t> Map;
  std::optional<std::string> Opt;
  int64_t Quoted = 0;
};
void JSONFields(Fields<Reading>& f) {
  f.Field<&Reading::Name>("Name", R"(json:"name")")
      .Field<&Reading::Count>("Count", R"(json:"count")")
      .Field<&Reading::On>("On")
      .Field<&Reading::List>("List", R"(json:"list")")
      .Field<&Reading::Map>("Map")
      .Field<&Reading::Opt>("Opt")
      .Field<&Reading::Quoted>("Quoted", R"(json:"q,string")");
}

TEST(UnmarshalTest, KeysMatchExactlyThenInAnyCaseAndUnknownOnesAreSkipped) {
  Reading r;
  // Opt starts set so the test shows that null clears it.
  r.Opt = "old";
  // "NAME" and "on" match their keys regardless of case. "extra" is skipped together with its
  // nested value. The string option lets "q":"42" set Quoted to 42.
  ASSERT_FALSE(Unmarshal(R"({"NAME":"a","count":3,"on":true,"list":[1,2],"extra":{"x":[1]},)"
                         R"("map":{"k":1},"opt":null,"q":"42"})",
                         &r));
  EXPECT_EQ(r.Name, "a");
  EXPECT_EQ(r.Count, 3);
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.List, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(r.Map, (std::map<std::string, int32_t>{{"k", 1}}));
  EXPECT_EQ(r.Opt, std::nullopt);
  EXPECT_EQ(r.Quoted, 42);
}

TEST(UnmarshalTest, AWrongKindIsPassedOverAndTheFirstErrorReturned) {
  Reading r;
  // "count" holds a string, "list" holds a string element, "q" is not quoted, and 2147483648 is
  // one past the int32 maximum. Only the Map error is returned, because "M" sorts before "O" and
  // before every lower-case key.
  platform::Error err = Unmarshal(
      R"({"count":"3","list":[1,"x"],"name":"kept","On":true,"q":5,"Map":{"k":2147483648}})", &r);
  // Members are read in the byte order of their keys.
  EXPECT_EQ(err.Message(), "json: number out of range for field Map.k of type int32");
  // Members that fit are still set despite the errors, while the mistyped count stays 0.
  EXPECT_EQ(r.Name, "kept");
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.Count, 0);
}

TEST(UnmarshalTest, TargetsAndDocumentsThatAreRefused) {
  Reading r;
  Reading* none = nullptr;
  EXPECT_EQ(Unmarshal("{}", none).Message(), "json: Unmarshal(nil *json.Reading)");
  EXPECT_EQ(Unmarshal("{}", nullptr).Message(), "json: Unmarshal(nil)");
  EXPECT_EQ(Unmarshal("{}", r).Message(), "json: Unmarshal(non-pointer json.Reading)");
  // The document stops after its 8 bytes, and the error names byte 9.
  EXPECT_EQ(Unmarshal("{\"name\":", &r).Message(), "json: invalid JSON at byte 9");
  EXPECT_EQ(Unmarshal("[]", &r).Message(),
            "json: cannot unmarshal array into a value of type json.Reading");

  // Nesting is bounded before anything is decoded, so depth cannot exhaust the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Refused by the depth check alone, before the value's type is considered.
  EXPECT_EQ(Unmarshal(deep, &r).Message(), "json: nested deeper than 1000");
  // The object plus 998 arrays makes 999 levels, which passes the bound. Decoding then fails on
  // type: the second bracket sits inside element list[0], which must be an int64.
  const std::string ok = "{\"list\":" + std::string(998, '[') + std::string(998, ']') + "}";
  EXPECT_EQ(Unmarshal(ok, &r).Message(),
            "json: cannot unmarshal array into field list[0] of type int64");
}

TEST(NumberTest, KeepsTheLiteral) {
  std::vector<Number> nums;
  // A quoted "7" is also accepted into a Number.
  ASSERT_FALSE(Unmarshal(R"([12, -3, "7"])", &nums));
  ASSERT_EQ(nums.size(), 3u);
  EXPECT_EQ(nums[0].Int64().value(), 12);
  EXPECT_EQ(nums[1].Float64().value(), -3.0);
  EXPECT_EQ(nums[2].String(), "7");
  // Every Number is written as its bare literal, so the quoted "7" comes out as 7.
  EXPECT_EQ(Marshal(nums).value(), "[12,-3,7]");
  // Int64 refuses a literal with a fraction rather than truncating it.
  EXPECT_EQ(Number("1.5").Int64().error().Message(), "parsing \"1.5\": invalid syntax");
  // An invalid literal is refused when marshalled, with the literal quoted in the message.
  EXPECT_EQ(Marshal(Number("1x")).error().Message(), "json: invalid number literal \"1x\"");
}

}  // namespace
}  // namespace adapter::lib::system::utils::json
