/*
 * Tests ReplaceYamlItem by comparing the full re-encoded text. The tests cover how the dotted walk
 * sets, adds or leaves items, sorted keys and dropped comments, and quoting of values that would
 * read back as another type. They also cover keeping the document's own scalar types, unusual
 * documents and decode failures. Several tests load the result again to confirm what a reader
 * gets.
 */
#include "tools/yaml/yaml.h"

#include <yaml-cpp/yaml.h>

#include <gtest/gtest.h>

#include <string>

namespace tools::yaml {
namespace {

TEST(ReplaceYamlItemTest, RewritesDocumentWithItemSet) {
  struct Case {
    std::string name;
    std::string yaml, key, value, want;
  };
  const Case cases[] = {
      {"replaces a nested item, sorts keys and drops comments",
       "project:\n  backend: https://old/api2  # where the web API lives\n"
       "  uploadPath: /data/upload\nftp:\n  path: /data/ftp\n",
       "project.backend", "https://10.1.2.3/api2",
       "ftp:\n  path: /data/ftp\nproject:\n  backend: https://10.1.2.3/api2\n"
       "  uploadPath: /data/upload\n"},
      {"adds a missing last key to its mapping", "ftp_server:\n  port: 21\n", "ftp_server.host",
       "10.1.2.3", "ftp_server:\n  host: \"10.1.2.3\"\n  port: 21\n"},
      {"a missing parent changes nothing", "redis:\n  addr: 127.0.0.1:6379\n", "project.backend",
       "x", "redis:\n  addr: 127.0.0.1:6379\n"},
      {"a scalar on the way changes nothing", "project: none\n", "project.backend", "x",
       "project: none\n"},
      {"a list on the way changes nothing", "project:\n  - a\n", "project.backend", "x",
       "project:\n  - a\n"},
      {"a top-level key", "b: 1\n", "a", "x", "a: x\nb: 1\n"},
      {"replaces a whole mapping with the text", "a:\n  b:\n    c: 1\n", "a.b", "x",
       "a:\n  b: x\n"},
      {"keys are matched exactly", "Project:\n  backend: old\n", "project.backend", "x",
       "Project:\n  backend: old\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReplaceYamlItem(c.yaml, c.key, c.value);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReplaceYamlItemTest, TextsThatLookLikeOtherTypesStayTexts) {
  // Each value, set as the item, must come back quoted and read as text.
  // "10.1.2.3" is a float by the YAML 1.1 pattern.
  const std::string values[] = {"10.1.2.3", "8080",  "0123",  "0x1F",       "1e3",  "-5",    "+1",
                                ".5",       "1.5",   "12:30", "2024-09-29", ".inf", "-.Inf", ".NaN",
                                "true",     "False", "yes",   "NO",         "on",   "Off",   "y",
                                "N",        "~",     "null",  "NULL",       ""};
  // Each value is one of the listed null or boolean words, the empty string, or starts with a
  // digit, a sign, or a dot followed by a digit or inf/nan, so each must be double-quoted.
  for (const auto& v : values) {
    auto got = ReplaceYamlItem("ftp_server:\n  port: 21\n", "ftp_server.port", v);
    ASSERT_TRUE(got) << v;
    EXPECT_EQ(*got, "ftp_server:\n  port: \"" + v + "\"\n") << v;
    // Loading the output back must give the same text, which shows the quoting survives a round
    // trip.
    const YAML::Node back = YAML::Load(*got)["ftp_server"]["port"];
    EXPECT_TRUE(back.IsScalar()) << v;
    EXPECT_EQ(back.Scalar(), v);
    EXPECT_EQ(back.Tag(), "!") << v;  // quoted: not resolved as a number or boolean
  }
  // Ordinary texts stay plain; texts that are not valid plain YAML get
  // the emitter's own quoting.
  struct Case {
    std::string value, written;
  };
  // Values that start with a letter stay plain. Values the emitter cannot write plain, such as
  // those with a colon-space, a leading dash or hash, or a newline, get its own quotes and
  // escapes.
  const Case plain[] = {
      {"https://h/api2", "https://h/api2"},
      {"v10", "v10"},
      {"学校", "学校"},
      {"a: b", "\"a: b\""},
      {"- x", "\"- x\""},
      {"#x", "\"#x\""},
      {"two\nlines", "\"two\\nlines\""},
  };
  for (const auto& c : plain) {
    auto got = ReplaceYamlItem("k: v\n", "k", c.value);
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(*got, "k: " + c.written + "\n");
    EXPECT_EQ(YAML::Load(*got)["k"].Scalar(), c.value);
  }
}

TEST(ReplaceYamlItemTest, DocumentKeepsItsOwnTypes) {
  // yaml-cpp alone would write '0123' and "8080" plain, turning them into
  // numbers; plain numbers and booleans of the document must stay plain.
  const std::string yaml =
      "mysql:\n  password: '0123'\n  port: 3306\n  debug: false\n  note: \"8080\"\n"
      "  empty:\n  list: [1, '2', x]\n  quotedKey: {'10': a, 11: b}\n  block: |\n    l1\n    l2\n";
  auto got = ReplaceYamlItem(yaml, "mysql.host", "db");
  ASSERT_TRUE(got) << got.error().Message();
  // Besides the sorted keys, the block scalar returns double-quoted with \n escapes and the empty
  // value as ~. The quoted key '10' stays quoted, the plain key 11 stays plain, and the added host
  // is written plain.
  EXPECT_EQ(*got,
            "mysql:\n"
            "  block: \"l1\\nl2\\n\"\n"
            "  debug: false\n"
            "  empty: ~\n"
            "  host: db\n"
            "  list:\n"
            "    - 1\n"
            "    - \"2\"\n"
            "    - x\n"
            "  note: \"8080\"\n"
            "  password: \"0123\"\n"
            "  port: 3306\n"
            "  quotedKey:\n"
            "    \"10\": a\n"
            "    11: b\n");
}

TEST(ReplaceYamlItemTest, EdgeDocuments) {
  struct Case {
    std::string name, yaml, want;
  };
  // An empty document loads as null and comes back as ~. A top-level list and the empty
  // collections end the walk at once, and only the first of several documents is read and written.
  const Case cases[] = {
      {"empty document", "", "~\n"},
      {"top-level list", "- a\n", "- a\n"},
      {"empty collections", "a: {}\nb: []\n", "a: {}\nb: []\n"},
      {"first document only", "a: 1\n---\nb: 2\n", "a: 1\n"},
  };
  for (const auto& c : cases) {
    auto got = ReplaceYamlItem(c.yaml, "x.y", "z");
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ReplaceYamlItemTest, UndecodableDocumentFails) {
  // An unclosed flow list, a nested plain mapping on one line, a mapping key after a list item at
  // the same indent, and an alias with no anchor must each fail to load.
  for (std::string yaml : {"a: [1, 2\n", "a: b: c\n", "a:\n  - b\n  c: d\n", "a: *nowhere\n"}) {
    auto got = ReplaceYamlItem(yaml, "a", "x");
    ASSERT_FALSE(got) << yaml;
    // The message is the parser exception's text, passed through as the failure.
    EXPECT_TRUE(got.error().Message().starts_with("yaml-cpp: error at line ")) << yaml;
  }
}

}  // namespace
}  // namespace tools::yaml
