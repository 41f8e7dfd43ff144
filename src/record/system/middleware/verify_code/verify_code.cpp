/*
 * Issues and checks four-digit image captchas. GenerateCode makes a random 20-character id and
 * four random digits, has the Drawer render the digits as a PNG, and then, under mu_, appends the
 * answer to order_ (oldest first) with by_id_ pointing at its node. VerifyCode looks the id up,
 * compares, and removes whatever entry it finds. Expired answers leave only from the front of
 * order_, up to 16 per new captcha and in batches of 1024 by Sweep, and capacity also evicts from
 * the front. Init builds one process-wide Service with a detached sweeper thread; the free
 * GenerateCode and VerifyCode reach it through an atomic pointer and fail until Init has run.
 */
#include "record/system/middleware/verify_code/verify_code.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include <gd.h>

#include "platform/log/log.h"
#include "platform/random/random.h"
#include "platform/text.h"

namespace record::system::middleware::verify_code {

namespace {

constexpr const char* kTag = "[VERIFY_CODE]";
constexpr int kDigits = 4;
constexpr int kIDLength = 20;
constexpr std::string_view kIDAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// No answer is kept longer, whatever the lifetime.
constexpr int64_t kAnswerMaxAge = 600;
constexpr auto kSweepEvery = std::chrono::seconds(60);
// Each new answer drops at most this many expired ones: more than it adds,
// so the store keeps up, and never a long stretch under the lock.
constexpr size_t kDropPerStore = 16;
// The sweeper lets go of the lock between batches of this many.
constexpr size_t kSweepBatch = 1024;

// n characters drawn uniformly from alphabet (at most 256 entries).
platform::Result<std::string> RandomText(std::string_view alphabet, int n) {
  // Bytes at or past the largest multiple of the size would favour the
  // first characters: they are drawn again.
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  // Loops until n characters are kept, refilling 64 random bytes each round because rejected bytes
  // can leave it short; a Fill error ends the whole call.
  while (static_cast<int>(out.size()) < n) {
    std::array<unsigned char, 64> buf;
    if (platform::Error err = platform::random::Fill(buf.data(), buf.size())) {
      return platform::Fail(err);
    }
    for (unsigned char b : buf) {
      // For the 62-character id alphabet, limit is 256 - 256 % 62 = 248, so bytes 248..255 are
      // skipped and each character has exactly four byte values; for the ten digits, limit is 250
      // with 25 values each.
      if (b >= limit) continue;
      out += alphabet[b % alphabet.size()];
      if (static_cast<int>(out.size()) == n) break;
    }
  }
  return out;
}

// Strips the C-locale whitespace characters from both ends; an empty or all-blank view gives an
// empty view.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

class ImageDrawer : public Drawer {
 public:
  explicit ImageDrawer(DrawerOptions o) : o_(std::move(o)) {
    // Makes libgd's font cache safe for threads before any thread draws.
    static std::once_flag once;
    std::call_once(once, [] { gdFontCacheSetup(); });
  }

  // Cells are width / (count + 0.5) wide: at 160 px with four digits a cell is about 35.6 px,
  // digit i starts at 35.6 * (i + 0.3) plus up to 7.1 px jitter, and the baseline sits at 72% of
  // the height, ±8% (50.4 ±5.6 px at 70 px). The font size is 42% of the height, scaled by 0.85 to
  // 1.15 for each digit.
  platform::Result<std::string> DrawPNG(std::string_view digits) override {
    // The layout only has to look random; the answer itself is secret.
    std::mt19937_64& rng = platform::random::Generator();
    auto uniform = [&](double lo, double hi) {
      return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    gdImagePtr im = gdImageCreateTrueColor(o_.width, o_.height);
    if (im == nullptr) return platform::Fail("create image failed");
    gdImageFilledRectangle(im, 0, 0, o_.width - 1, o_.height - 1,
                           gdTrueColor(between(225, 255), between(225, 255), between(225, 255)));

    const double cell = static_cast<double>(o_.width) / (static_cast<double>(digits.size()) + 0.5);
    const double size = o_.height * 0.42;  // points
    for (size_t i = 0; i < digits.size(); ++i) {
      const std::string ch(1, digits[i]);
      const int x =
          static_cast<int>(cell * (static_cast<double>(i) + 0.3) + uniform(0, cell * 0.2));
      const int y =
          static_cast<int>(o_.height * 0.72 + uniform(-o_.height * 0.08, o_.height * 0.08));
      // Digit channels (20..120) stay well below the background's 225..255, so the glyphs remain
      // readable under any draw.
      const int color = gdTrueColor(between(20, 120), between(20, 120), between(20, 120));
      int brect[8];
      char* err = gdImageStringFT(im, brect, color, const_cast<char*>(o_.font.c_str()),
                                  size * uniform(0.85, 1.15), uniform(-o_.max_skew, o_.max_skew), x,
                                  y, const_cast<char*>(ch.c_str()));
      // The libgd message is copied into the error text before the image is freed and the call
      // returns.
      if (err != nullptr) {
        std::string text = err;
        gdImageDestroy(im);
        return platform::Fail("draw digit failed: " + text);
      }
    }
    // The dots are drawn after the digits, so they can overlap them; each is 2 to 4 px with
    // channels up to 200.
    for (int i = 0; i < o_.noise_dots; ++i) {
      const int d = between(2, 4);
      gdImageFilledEllipse(im, between(0, o_.width - 1), between(0, o_.height - 1), d, d,
                           gdTrueColor(between(0, 200), between(0, 200), between(0, 200)));
    }

    int len = 0;
    // The image is freed right after encoding; the libgd-allocated PNG buffer is copied into the
    // string and then released with gdFree.
    void* png = gdImagePngPtr(im, &len);
    gdImageDestroy(im);
    if (png == nullptr || len <= 0) return platform::Fail("encode png failed");
    std::string out(static_cast<const char*>(png), static_cast<size_t>(len));
    gdFree(png);
    return out;
  }

 private:
  DrawerOptions o_;
};

// Set once by Init and read without mu_ by the free functions; null until then.
std::atomic<Service*> process_service{nullptr};

}  // namespace

std::unique_ptr<Drawer> NewImageDrawer(DrawerOptions options) {
  return std::make_unique<ImageDrawer>(std::move(options));
}

// A configured 3600 s lifetime becomes 600, and a capacity of 0 becomes 1, so the eviction loop in
// GenerateCode always leaves room for the new answer.
Service::Service(Options options)
    : lifetime_(std::min<int64_t>(options.lifetime.count(), kAnswerMaxAge)),
      capacity_(std::max<size_t>(options.capacity, 1)),
      now_(std::move(options.now)),
      drawer_(options.drawer ? std::move(options.drawer) : NewImageDrawer()) {}

// The injected clock, when set, replaces the system clock; tests step it by hand.
int64_t Service::now() const {
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The map entry goes before the list node, because its key is a view of that node's id string.
void Service::drop(std::list<Answer>::iterator it) {
  by_id_.erase(it->id);
  order_.erase(it);
}

// Each answer expires at issue time plus one fixed lifetime, so under a clock that does not go
// back the front expires first and stopping at the first live answer is enough. An answer whose
// expires equals t is kept, which matches VerifyCode's rule.
size_t Service::dropExpired(int64_t t, size_t n) {
  size_t dropped = 0;
  while (dropped < n && !order_.empty() && order_.front().expires < t) {
    drop(order_.begin());
    ++dropped;
  }
  return dropped;
}

// Random text and drawing happen before the lock, so a slow draw does not hold up checks; only the
// store update runs under mu_. Each failure is logged with kTag and then returned.
platform::Result<Captcha> Service::GenerateCode() {
  auto fail = [](const platform::Error& err) {
    platform::log::Errorf("{} generate code failed, {}", kTag, err);
    return platform::Fail(err);
  };
  auto id = RandomText(kIDAlphabet, kIDLength);
  if (!id) return fail(id.error());
  auto digits = RandomText("0123456789", kDigits);
  if (!digits) return fail(digits.error());
  auto png = drawer_->DrawPNG(*digits);
  if (!png) return fail(png.error());

  Captcha out{*id, "data:image/png;base64," + platform::Base64Encode(*png)};
  const int64_t t = now();
  std::lock_guard lk(mu_);
  dropExpired(t, kDropPerStore);
  // Ids are 20 random characters: one already held is as good as impossible,
  // but it must not leave a key viewing a dropped id.
  if (auto it = by_id_.find(*id); it != by_id_.end()) drop(it->second);
  while (order_.size() >= capacity_) drop(order_.begin());
  order_.push_back({std::move(*id), std::move(*digits), t + lifetime_});
  // The key views order_.back().id; std::list nodes never move, so the view and the iterator stay
  // valid until drop erases both.
  by_id_.emplace(order_.back().id, std::prev(order_.end()));
  return out;
}

// The entry is dropped whether the answer is right, wrong or expired; an unknown id returns false
// and changes nothing. Issued at t0 with a 300 s lifetime, a check at t0 + 300 passes and one at
// t0 + 301 fails.
bool Service::VerifyCode(std::string_view id, std::string_view answer) {
  const int64_t t = now();
  std::lock_guard lk(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  auto entry = it->second;
  const bool right = Trim(entry->digits) == Trim(answer) && entry->expires >= t;
  drop(entry);
  return right;
}

// One t is used for the whole sweep, and the lock is retaken for each batch. For 5000 expired
// answers, four full batches of 1024 run, then 904; the short batch ends the loop.
void Service::Sweep() {
  const int64_t t = now();
  for (;;) {
    std::lock_guard lk(mu_);
    if (dropExpired(t, kSweepBatch) < kSweepBatch) return;
  }
}

size_t Service::Held() {
  std::lock_guard lk(mu_);
  return order_.size();
}

// Only the first call's ExpireTime is used. The pointer is published before the sweeper starts.
void Init(const Conf& conf) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Never destroyed: the sweeper runs for the life of the process.
    Service::Options options;
    options.lifetime = conf.ExpireTime;
    auto* svc = new Service(std::move(options));
    process_service = svc;
    // The thread sleeps before each sweep, so the first sweep comes a minute after Init; until
    // then only the drops in GenerateCode clear answers.
    std::thread([svc] {
      for (;;) {
        std::this_thread::sleep_for(kSweepEvery);
        svc->Sweep();
      }
    }).detach();
    platform::log::Infof("{} initialize success", kTag);
  });
}

// The pointer is loaded once, so the null check and the call see the same service.
platform::Result<Captcha> GenerateCode() {
  Service* svc = process_service;
  if (svc == nullptr) return platform::Fail("captcha service is not initialised");
  return svc->GenerateCode();
}

// False before Init.
bool VerifyCode(std::string_view id, std::string_view answer) {
  Service* svc = process_service;
  return svc != nullptr && svc->VerifyCode(id, answer);
}

}  // namespace record::system::middleware::verify_code
