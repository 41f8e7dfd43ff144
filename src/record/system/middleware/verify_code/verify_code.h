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
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

// The service with its answer store. The store is bounded and never walks
// all its answers: they are kept in the order issued, an answer is dropped
// from the oldest end once its lifetime (10 minutes at most) has passed, and
// past the capacity the oldest goes first. Every operation holds the store's
// lock for a few steps only, so a check never waits on a flood of captchas.
class Service {
 public:
  struct Options {
    std::chrono::seconds lifetime{300};
    // Answers held at most.
    size_t capacity = 100000;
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
  // Drops the answers whose lifetime has passed.
  void Sweep();
  // Answers held now.
  size_t Held();

 private:
  struct Answer {
    std::string id;
    std::string digits;
    int64_t expires = 0;  // Unix seconds
  };

  int64_t now() const;
  // Drops up to n answers past their lifetime from the oldest end; how many
  // it dropped. Under mu_.
  size_t dropExpired(int64_t now, size_t n);
  void drop(std::list<Answer>::iterator it);

  const int64_t lifetime_;
  const size_t capacity_;
  std::function<int64_t()> now_;
  std::shared_ptr<Drawer> drawer_;

  std::mutex mu_;            // guards order_ and by_id_
  std::list<Answer> order_;  // oldest first
  // Keys view the ids held in order_.
  std::unordered_map<std::string_view, std::list<Answer>::iterator> by_id_;
};

// Makes the process-wide service with conf.ExpireTime and starts its sweeper
// (every 60 s); later calls do nothing.
void Init(const Conf& conf);
// On the process-wide service; an error before Init.
platform::Result<Captcha> GenerateCode();
bool VerifyCode(std::string_view id, std::string_view answer);

}  // namespace record::system::middleware::verify_code
