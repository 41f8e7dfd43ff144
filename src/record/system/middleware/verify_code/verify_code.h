// The image-captcha service: four-digit captchas, each valid for a fixed
// lifetime and good for one check only.
//
// GenerateCode hands out an id and a PNG (160 x 70) as a data URL; VerifyCode
// checks an answer and uses the captcha up, right or wrong. Answers and ids
// come from the kernel's random source; the process-wide service is made
// by Init, which the entry calls before the runner starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace record::system::middleware::verify_code {

struct Conf {
  std::chrono::seconds ExpireTime{300};
};

struct Captcha {
  std::string ID;     // 20 letters and digits
  std::string Image;  // "data:image/png;base64,..."
};

// Draws the image of an answer.
class Drawer {
 public:
  virtual ~Drawer() = default;
  // The PNG bytes.
  virtual platform::Result<std::string> DrawPNG(std::string_view digits) = 0;
};

struct DrawerOptions {
  int width = 160;
  int height = 70;
  double max_skew = 0.5;  // radians a digit may lean either way
  int noise_dots = 80;
  std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
};

// libgd with a TrueType font; fails when the font cannot be used.
std::unique_ptr<Drawer> NewImageDrawer(DrawerOptions options = {});

// The service with its answer store and expiry table.
class Service {
 public:
  struct Options {
    std::chrono::seconds lifetime{300};
    // Unix seconds; the system clock when empty.
    std::function<int64_t()> now;
    // NewImageDrawer() when empty.
    std::shared_ptr<Drawer> drawer;
  };

  explicit Service(Options options);

  // Fails when no random bytes or no image can be had.
  platform::Result<Captcha> GenerateCode();
  // True only for the right answer (blanks around it ignored) within the
  // lifetime, the last second included. Every call forgets the captcha.
  bool VerifyCode(std::string_view id, std::string_view answer);
  // Drops the expiry entries already past (answered or not).
  void Sweep();

 private:
  struct Answer {
    std::string digits;
    int64_t stored_at = 0;
  };

  int64_t now() const;
  void storeAnswer(const std::string& id, std::string digits);
  bool takeAnswer(std::string_view id, std::string_view answer);

  const int64_t lifetime_;
  std::function<int64_t()> now_;
  std::shared_ptr<Drawer> drawer_;

  std::mutex store_mu_;  // guards answers_
  std::map<std::string, Answer, std::less<>> answers_;

  std::mutex mu_;                                       // guards expiry_
  std::map<std::string, int64_t, std::less<>> expiry_;  // id to Unix seconds
};

// Makes the process-wide service with conf.ExpireTime and starts its sweeper
// (every 60 s); later calls do nothing.
void Init(const Conf& conf);
// On the process-wide service; an error before Init.
platform::Result<Captcha> GenerateCode();
bool VerifyCode(std::string_view id, std::string_view answer);

}  // namespace record::system::middleware::verify_code
