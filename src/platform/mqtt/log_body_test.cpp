/*
 * Checks what LogBody renders: masked secrets in objects and arrays, the byte count for everything
 * else, the depth and size bounds, and its use as a fmt argument.
 */
#include "platform/mqtt/log_body.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::mqtt {
namespace {

// nested(2, "x") is "[[x]]".
std::string nested(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(LogBodyTest, MasksSecretsAndGivesOtherBodiesByLength) {
  struct Case {
    std::string body, want;
  };
  // Not JSON, a bare JSON string and an empty body all fall back to the length: "a bare token"
  // with its quotes is 14 bytes.
  const Case cases[] = {
      {R"({"res":"/record/res/","user":"alice","pwd":"s3cret"})",
       R"({"res":"/record/res/","user":"alice","pwd":"***"})"},
      {R"({"ret":0,"token":"abc","user":{"name":"a","Password":"x","token":"y"}})",
       R"({"ret":0,"token":"***","user":{"name":"a","Password":"***","token":"***"}})"},
      {R"([{"token":"abc"}])", R"([{"token":"***"}])"},
      {"not json, maybe a secret", "(24 bytes)"},
      {R"("a bare token")", "(14 bytes)"},
      {"", "(0 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogBody(c.body).Text(), c.want) << c.body;
}

TEST(LogBodyTest, BodiesPastTheBoundsAreGivenByLengthWithoutBeingWalked) {
  const std::string deepest = nested(kLogBodyMaxDepth - 1, R"({"pwd":"x"})");
  const std::string flat = R"({"a":")" + std::string(kLogBodyMaxBytes, 'a') + R"("})";
  struct Case {
    std::string what, body, want;
  };
  // One level deeper is 64 brackets each side plus the 11 bytes of {"pwd":"x"}, 139 in all; the
  // two 400000-level bodies are also longer than kLogBodyMaxBytes, so they are refused by length
  // before parsing.
  const Case cases[] = {
      {"at the depth bound", deepest, nested(kLogBodyMaxDepth - 1, R"({"pwd":"***"})")},
      {"one level deeper", nested(kLogBodyMaxDepth, R"({"pwd":"x"})"),
       fmt::format("({} bytes)", 2 * kLogBodyMaxDepth + 11)},
      // Far past what a recursive walk's stack takes.
      {"400000 levels", nested(400000), "(800000 bytes)"},
      {"unclosed 400000 levels", std::string(400000, '['), "(400000 bytes)"},
      {"longer than the size bound", flat, fmt::format("({} bytes)", flat.size())},
  };
  for (const auto& c : cases) EXPECT_EQ(LogBody(c.body).Text(), c.want) << c.what;
}

TEST(LogBodyTest, FormatsAsItsText) {
  const std::string body = R"({"token":"abc","n":1})";
  EXPECT_EQ(fmt::format("m:{}", LogBody(body)), R"(m:{"token":"***","n":1})");
}

}  // namespace
}  // namespace platform::mqtt
