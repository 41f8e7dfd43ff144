/*
 * Tests the captcha service with a fake drawer and an injected clock. CaptchaTest builds each
 * Service with a RecordingDrawer that exposes the digits it was asked to draw, and with now_ as a
 * clock the tests advance by hand. The cases cover id format and uniqueness, single use, the
 * lifetime boundary, trimming, the 600 s cap, oldest-first expiry, capacity eviction and drawer
 * errors. Two tests use the real libgd drawer with the default font and the process-wide
 * functions, and the latter expect Init not to have run earlier in the process.
 */
#include "record/system/middleware/verify_code/verify_code.h"

#include <gd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>

#include "tests/support/log_capture.h"

namespace record::system::middleware::verify_code {
namespace {

constexpr std::string_view kDataURL = "data:image/png;base64,";

// A minimal decoder for the standard alphabet: each character adds 6 bits, a byte is emitted
// whenever at least 8 are buffered, and decoding stops at the first '='. For "QQ==", 'Q' (16)
// twice gives 12 bits, which emits (1040 >> 4) & 0xFF = 0x41.
std::string Unbase64(std::string_view in) {
  static const std::string kTable =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    acc = acc << 6 | static_cast<uint32_t>(kTable.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

// Remembers the answers it was asked to draw, so tests know them.
class RecordingDrawer : public Drawer {
 public:
  // Every call returns the same nine bytes, so a decoded image can be compared exactly; last keeps
  // only the newest digits.
  platform::Result<std::string> DrawPNG(std::string_view digits) override {
    if (fail) return platform::Fail("no font");
    last = std::string(digits);
    return std::string("\x89PNG fake", 9);
  }
  std::string last;
  bool fail = false;
};

class CaptchaTest : public ::testing::Test {
 protected:
  // The clock lambda captures this, so a Service must not outlive its fixture; drawer_ is shared,
  // so last reflects whichever service drew most recently.
  Service Make(std::chrono::seconds lifetime = std::chrono::seconds(300),
               size_t capacity = 100000) {
    return Service({.lifetime = lifetime,
                    .capacity = capacity,
                    .now = [this] { return now_.load(); },
                    .drawer = drawer_});
  }

  // A new captcha and its answer.
  std::pair<std::string, std::string> Issue(Service& s) {
    auto c = s.GenerateCode();
    EXPECT_TRUE(c.has_value());
    // An empty id after a failure lets the test carry on once the EXPECT has recorded the failure.
    return {c ? c->ID : "", drawer_->last};
  }

  // The starting second is arbitrary; only differences from it matter.
  std::atomic<int64_t> now_{1'700'000'000};
  std::shared_ptr<RecordingDrawer> drawer_ = std::make_shared<RecordingDrawer>();
};

TEST_F(CaptchaTest, HandsOutAnIdAndTheImageAsADataURL) {
  Service s = Make();
  std::set<std::string> ids;
  // 200 ids drawn from 62^20 possibilities; any duplicate would make the set smaller than 200.
  for (int i = 0; i < 200; ++i) {
    auto c = s.GenerateCode();
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(std::regex_match(c->ID, std::regex("[A-Za-z0-9]{20}"))) << c->ID;
    EXPECT_TRUE(std::regex_match(drawer_->last, std::regex("[0-9]{4}"))) << drawer_->last;
    ASSERT_TRUE(c->Image.starts_with(kDataURL));
    EXPECT_EQ(Unbase64(c->Image.substr(kDataURL.size())), std::string("\x89PNG fake", 9));
    ids.insert(c->ID);
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST_F(CaptchaTest, EachCaptchaIsGoodForOneCheckOnly) {
  Service s = Make();
  auto [id, answer] = Issue(s);
  EXPECT_TRUE(s.VerifyCode(id, answer));
  EXPECT_FALSE(s.VerifyCode(id, answer));

  auto [id2, answer2] = Issue(s);
  // This picks an answer that differs from the real one, whatever the real one is.
  const std::string wrong = answer2 == "0000" ? "1111" : "0000";
  EXPECT_FALSE(s.VerifyCode(id2, wrong));
  EXPECT_FALSE(s.VerifyCode(id2, answer2)) << "a wrong answer uses it up";

  EXPECT_FALSE(s.VerifyCode("NeverIssuedId0000000", answer));
  EXPECT_FALSE(s.VerifyCode("", ""));
}

TEST_F(CaptchaTest, LifetimeIncludesItsLastSecond) {
  struct Case {
    int64_t after;
    bool ok;
  };
  // Lifetime 300: the check still passes 300 s after issue because expires >= now, and fails at
  // 301 s.
  const Case cases[] = {{0, true}, {299, true}, {300, true}, {301, false}, {3600, false}};
  Service s = Make();
  for (const auto& c : cases) {
    // The clock is never rewound, so each case issues its captcha at the time the previous case
    // ended.
    const int64_t issued = now_;
    auto [id, answer] = Issue(s);
    now_ = issued + c.after;
    EXPECT_EQ(s.VerifyCode(id, answer), c.ok) << "after " << c.after << " s";
  }
}

TEST_F(CaptchaTest, BlanksAroundTheAnswerAreIgnored) {
  struct Case {
    std::string before, after;
    bool ok;
  };
  // Only blanks at the ends are trimmed; a stray letter, an extra digit or a blank inside the
  // answer (below) fails.
  const Case cases[] = {
      {" ", " ", true}, {"\t", "\r\n", true}, {"", "  ", true}, {"x", "", false}, {"", "0", false}};
  Service s = Make();
  for (const auto& c : cases) {
    auto [id, answer] = Issue(s);
    EXPECT_EQ(s.VerifyCode(id, c.before + answer + c.after), c.ok)
        << "[" << c.before << answer << c.after << "]";
  }
  auto [id, answer] = Issue(s);
  EXPECT_FALSE(s.VerifyCode(id, answer.substr(0, 2) + " " + answer.substr(2)));
}

TEST_F(CaptchaTest, ManyAnswersDropOnlyThoseOlderThanTenMinutes) {
  // 3600 s is capped to 600. At +300 nothing has expired. At +601, old[1] heads the list and is
  // among the 16 that the fresh Issue drops, so it is unknown by the time it is checked.
  Service s = Make(std::chrono::seconds(3600));
  std::vector<std::pair<std::string, std::string>> old;
  for (int i = 0; i < 1025; ++i) old.push_back(Issue(s));
  now_ += 300;
  auto recent = Issue(s);  // collects, but nothing is old enough yet
  EXPECT_TRUE(s.VerifyCode(old[0].first, old[0].second));
  now_ += 301;
  auto fresh = Issue(s);  // now the first batch is past 10 minutes
  EXPECT_FALSE(s.VerifyCode(old[1].first, old[1].second));
  EXPECT_TRUE(s.VerifyCode(recent.first, recent.second));
  EXPECT_TRUE(s.VerifyCode(fresh.first, fresh.second));
}

TEST_F(CaptchaTest, ExpiredAnswersGoFromTheOldestEnd) {
  Service s = Make();
  std::vector<std::pair<std::string, std::string>> first, second;
  for (int i = 0; i < 10; ++i) first.push_back(Issue(s));
  now_ += 100;
  for (int i = 0; i < 10; ++i) second.push_back(Issue(s));
  // The first ten are past their lifetime: the next captcha drops them, and
  // only them.
  now_ += 201;
  // At +301 the first ten expired at +300 and fall within the 16 dropped; the second ten last
  // until +400, so 10 + 1 = 11 are held.
  auto third = Issue(s);
  EXPECT_EQ(s.Held(), 11u);
  EXPECT_FALSE(s.VerifyCode(first[0].first, first[0].second));
  EXPECT_TRUE(s.VerifyCode(second[0].first, second[0].second));
  EXPECT_TRUE(s.VerifyCode(third.first, third.second));

  // A burst long expired, with no captcha since: each new one drops a few,
  // the sweeper all of them.
  for (int i = 0; i < 5000; ++i) Issue(s);
  now_ += 1000;
  auto late = Issue(s);
  // 9 left from the second group + 5000 + late - 16 dropped by late = 4994.
  EXPECT_GT(s.Held(), 4000u);
  // The sweep removes the remaining 4993 expired answers in batches, leaving only late.
  s.Sweep();
  EXPECT_EQ(s.Held(), 1u);
  EXPECT_TRUE(s.VerifyCode(late.first, late.second));
  EXPECT_EQ(s.Held(), 0u);
}

TEST_F(CaptchaTest, PastTheCapacityTheOldestGoesFirst) {
  // Capacity 3 with the default lifetime, so only eviction removes answers here.
  Service s = Make(std::chrono::seconds(300), 3);
  std::vector<std::pair<std::string, std::string>> issued;
  for (int i = 0; i < 5; ++i) issued.push_back(Issue(s));
  // The fourth and fifth captchas evicted issued[0] and issued[1].
  EXPECT_EQ(s.Held(), 3u);
  EXPECT_FALSE(s.VerifyCode(issued[0].first, issued[0].second));
  EXPECT_FALSE(s.VerifyCode(issued[1].first, issued[1].second));
  // Those kept still verify once, in any order.
  EXPECT_TRUE(s.VerifyCode(issued[4].first, issued[4].second));
  EXPECT_TRUE(s.VerifyCode(issued[2].first, issued[2].second));
  EXPECT_FALSE(s.VerifyCode(issued[2].first, issued[2].second));
  // A slot freed by a check is taken by the next captcha, dropping no one.
  auto next = Issue(s);
  // The checks removed issued[2] and issued[4], so issued[3] and next make 2.
  EXPECT_EQ(s.Held(), 2u);
  EXPECT_TRUE(s.VerifyCode(issued[3].first, issued[3].second));
  EXPECT_TRUE(s.VerifyCode(next.first, next.second));
}

TEST_F(CaptchaTest, ImageThatCannotBeMadeIsAnError) {
  tests::support::LogCapture log;
  // The drawer's message becomes the error, and the log line carries it after kTag.
  drawer_->fail = true;
  Service s = Make();
  auto c = s.GenerateCode();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "no font");
  EXPECT_TRUE(log.Contains("level=error msg=\"[VERIFY_CODE] generate code failed, no font\""));

  Service::Options bad;
  // The real drawer with a missing font fails in gdImageStringFT on the first digit, with libgd's
  // message after the prefix.
  bad.drawer = NewImageDrawer({.font = "/nonexistent/font.ttf"});
  Service bad_font(std::move(bad));
  auto d = bad_font.GenerateCode();
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Message().starts_with("draw digit failed: ")) << d.error().Message();
}

TEST(ImageDrawerTest, DrawsA160By70PNGWithTheDigitsAndNoise) {
  // Default options: real drawer, default font path, system clock.
  Service s({});
  auto c = s.GenerateCode();
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_TRUE(c->Image.starts_with(kDataURL));
  std::string png = Unbase64(c->Image.substr(kDataURL.size()));
  ASSERT_GT(png.size(), 24u);
  // The 8-byte signature comes first; IHDR follows at offset 12, after the first chunk's 4-byte
  // length.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  gdImagePtr im = gdImageCreateFromPngPtr(static_cast<int>(png.size()), png.data());
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(gdImageSX(im), 160);
  EXPECT_EQ(gdImageSY(im), 70);
  // Glyphs and dots: far from a blank background.
  std::set<int> colours;
  int dark = 0;
  for (int y = 0; y < 70; ++y) {
    for (int x = 0; x < 160; ++x) {
      const int p = gdImageGetTrueColorPixel(im, x, y);
      colours.insert(p);
      // A sum under 400 counts pixels darker than any background pixel (whose sum is at least
      // 675); digits use channels 20..120 and dots 0..200.
      if (gdTrueColorGetRed(p) + gdTrueColorGetGreen(p) + gdTrueColorGetBlue(p) < 400) ++dark;
    }
  }
  gdImageDestroy(im);
  EXPECT_GT(colours.size(), 50u);
  EXPECT_GT(dark, 300);
}

TEST(ProcessServiceTest, InitOnceThenGenerateAndVerify) {
  // Runs before any Init in this process, while the pointer is still null.
  EXPECT_FALSE(GenerateCode().has_value());
  EXPECT_FALSE(VerifyCode("x", "1234"));
  tests::support::LogCapture log;
  Init({});
  // The second Init is ignored; a single log line shows the initialising lambda ran only once.
  Init({.ExpireTime = std::chrono::seconds(1)});  // no effect
  EXPECT_TRUE(log.Contains("level=info msg=\"[VERIFY_CODE] initialize success\""));
  EXPECT_EQ(log.Lines().size(), 1u);
  auto c = GenerateCode();
  ASSERT_TRUE(c.has_value());
  // "abcd" can never equal four digits, and the failed check still uses the captcha up.
  EXPECT_FALSE(VerifyCode(c->ID, "abcd"));
}

}  // namespace
}  // namespace record::system::middleware::verify_code
