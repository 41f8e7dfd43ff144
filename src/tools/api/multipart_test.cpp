/*
 * Tests MultipartReader through readInPieces, which feeds a body in pieces of a fixed size and
 * records every part and its bytes as one string. Each well-formed body is read whole and cut into
 * pieces of 1, 3 and 11 bytes, and every way must give the same text. Further tests cover the
 * error texts of malformed bodies, a part handler that stops the reading, and the boundary taken
 * from a Content-Type value.
 */
#include "tools/api/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tools::api {
namespace {

// What a reader saw, as one text: "[name|filename|type]" per part, then its bytes.
struct Seen {
  std::string text;
  platform::Error err;
};

// Stops feeding at the first error and calls Finish only if there was none, so err holds the first
// failure.
Seen readInPieces(std::string_view body, size_t piece, const std::string& boundary = "b0undary") {
  Seen seen;
  MultipartReader reader(
      boundary,
      [&](const MultipartReader::Part& p) {
        seen.text += "[" + p.name + "|" + p.filename + "|" + p.content_type + "]";
        return platform::Error();
      },
      [&](std::string_view data) {
        seen.text += data;
        return platform::Error();
      });
  for (size_t i = 0; i < body.size() && !seen.err; i += piece) {
    seen.err = reader.Feed(body.substr(i, piece));
  }
  if (!seen.err) seen.err = reader.Finish();
  return seen;
}

TEST(MultipartTest, PartsComeOutWholeWhateverThePieces) {
  // Bytes that look like the start of a delimiter stay in the part's data.
  const std::string tricky = "a\r\n--b0undar\r\n-\r\n--b0undarZ--";
  struct Case {
    const char* what;
    std::string body, seen;
  };
  // The second body has blanks after the delimiter and odd letter case in the header name, type
  // and parameter. Its file name holds escaped quotes and a backslash before 'b', which is not an
  // escape and so is kept. The part's data is empty, and the text after the closing delimiter is
  // ignored.
  const Case cases[] = {
      {"values and a file",
       "--b0undary\r\nContent-Disposition: form-data; name=\"ids\"\r\n\r\n3\r\n"
       "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw.rom\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\n" +
           tricky + "\r\n--b0undary--\r\n",
       "[ids||]3[file|fw.rom|application/octet-stream]" + tricky},
      {"preamble, epilogue, padding and odd letter case",
       "ignored\r\n--b0undary  \r\ncontent-disposition: Form-Data; NAME=x; filename=\"a \\\"q\\\" "
       "\\b.txt\"\r\n\r\n\r\n--b0undary--\r\nafter",
       "[x|a \"q\" \\b.txt|]"},
      {"an empty part without headers", "--b0undary\r\n\r\nraw\r\n--b0undary--",
       "__no-disposition__"},
  };
  for (const auto& c : cases) {
    // The last size feeds the whole body in one call.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{11}, c.body.size()}) {
      Seen s = readInPieces(c.body, piece);
      if (c.seen == "__no-disposition__") {
        EXPECT_EQ(s.err.Message(), "multipart part without a form-data disposition") << c.what;
        continue;
      }
      EXPECT_FALSE(s.err) << c.what << " piece " << piece << ": " << s.err.Message();
      EXPECT_EQ(s.text, c.seen) << c.what << " piece " << piece;
    }
  }
}

TEST(MultipartTest, MalformedBodiesFail) {
  const std::string part = "--b0undary\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1";
  struct Case {
    std::string body, error;
  };
  // A body that stops after "\r\n--b0undary" waits for more and fails at Finish. So does one that
  // has no delimiter at all. The 20000-byte header exceeds kMaxHeaders before any blank line
  // appears.
  const Case cases[] = {
      {part, "multipart body ends before its closing boundary"},
      {part + "\r\n--b0undary", "multipart body ends before its closing boundary"},
      {"no delimiter at all", "multipart body ends before its closing boundary"},
      {part + "\r\n--b0undaryjunk\r\n", "malformed multipart body"},
      {"--b0undary\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\n1\r\n--b0undary--",
       "malformed multipart body"},
      {"--b0undary\r\nX: " + std::string(20000, 'x'), "multipart part headers too long"},
  };
  for (const auto& c : cases) {
    // Pieces of 5 bytes make the errors arise across several Feed calls.
    EXPECT_EQ(readInPieces(c.body, 5).err.Message(), c.error) << c.body.substr(0, 60);
  }
}

// The first part's handler error ends the single Feed call, so the second part is never reported.
TEST(MultipartTest, HandlersStopTheReading) {
  int parts = 0;
  MultipartReader reader(
      "b",
      [&](const MultipartReader::Part&) {
        ++parts;
        return platform::Error("disk full");
      },
      [](std::string_view) { return platform::Error(); });
  platform::Error err = reader.Feed(
      "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--b\r\n"
      "Content-Disposition: form-data; name=b\r\n\r\ny\r\n--b--");
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_EQ(parts, 1);
}

TEST(MultipartTest, BoundaryOfTheContentType) {
  struct Case {
    const char* type;
    const char* boundary;  // nullptr: an error
  };
  // The parameter name matches in any letter case. A quoted boundary keeps its space and ';'. A
  // missing or empty boundary is refused.
  const Case cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4", "----WebKitFormBoundary7MA4"},
      {"multipart/form-data; charset=utf-8; Boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/form-data; boundary=\"\"", nullptr},
  };
  for (const auto& c : cases) {
    auto b = MultipartReader::Boundary(c.type);
    if (c.boundary == nullptr) {
      ASSERT_FALSE(b) << c.type;
      EXPECT_EQ(b.error().Message(), "multipart form without a boundary");
    } else {
      ASSERT_TRUE(b) << c.type;
      EXPECT_EQ(*b, c.boundary);
    }
  }
}

}  // namespace
}  // namespace tools::api
