// Bus bodies as log lines show them, for every MQTT client of the process. The text is
// worked out only when the line is written, so a line the level drops costs nothing:
//
//   log::Debugf("recv msg :{}  {}", topic, mqtt::LogBody(payload));
//
// A JSON object or array comes out compact, with the value of every member named "pwd",
// "password" or "token" (any letter case) as "***": login requests carry passwords and the
// sign-on replies tokens. Anything else comes out as its length only, "(N bytes)": text that is
// not JSON, bare values, and bodies longer than kLogBodyMaxBytes or nested deeper than
// kLogBodyMaxDepth, which are never walked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace platform::mqtt {

inline constexpr size_t kLogBodyMaxBytes = size_t{64} << 10;
inline constexpr int kLogBodyMaxDepth = 64;

class LogBody {
 public:
  // body must outlive the log call.
  explicit LogBody(std::string_view body) : body_(body) {}
  std::string Text() const;

 private:
  std::string_view body_;
};

}  // namespace platform::mqtt

template <>
struct fmt::formatter<platform::mqtt::LogBody> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const platform::mqtt::LogBody& body, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(body.Text(), ctx);
  }
};
