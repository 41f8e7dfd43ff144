#include "internal/model/watermark.h"

#include <optional>

namespace internal::model {

namespace {

constexpr std::string_view kSpace = " \t\r\n";

std::string_view TrimLeft(std::string_view s) {
  auto at = s.find_first_not_of(kSpace);
  return at == std::string_view::npos ? std::string_view() : s.substr(at);
}

std::string_view TrimRight(std::string_view s) {
  auto at = s.find_last_not_of(kSpace);
  return at == std::string_view::npos ? std::string_view() : s.substr(0, at + 1);
}

bool IsSpace(char c) { return kSpace.find(c) != std::string_view::npos; }

// The value of one action; nullopt when the action is not one we accept.
// A comment gives the empty text.
std::optional<std::string_view> Action(std::string_view body, const Watermark& w) {
  body = TrimRight(TrimLeft(body));
  if (body.starts_with("/*")) {
    if (body.size() < 4 || !body.ends_with("*/")) return std::nullopt;
    return std::string_view();
  }
  if (body == ".SchoolName") return w.SchoolName;
  if (body == ".Username") return w.Username;
  if (body == ".CurrentTime") return w.CurrentTime;
  if (body == ".UserSN") return w.UserSN;
  return std::nullopt;
}

}  // namespace

std::string Watermark::Format(std::string_view tmpl) const {
  std::string out;
  bool trim_next = false;  // the previous action ended with "-}}"
  while (!tmpl.empty()) {
    auto open = tmpl.find("{{");
    std::string_view text = tmpl.substr(0, open);
    if (trim_next) text = TrimLeft(text);
    if (open == std::string_view::npos) {
      out += text;
      break;
    }
    std::string_view rest = tmpl.substr(open + 2);
    // "{{- " trims before; the dash needs a blank after it, as "{{-3}}" is a number.
    if (rest.size() >= 2 && rest[0] == '-' && IsSpace(rest[1])) {
      text = TrimRight(text);
      rest.remove_prefix(1);
    }
    out += text;
    // A comment may hold "}}" itself: it ends at "*/" first.
    std::string_view lead = TrimLeft(rest);
    size_t from = 0;
    if (lead.starts_with("/*")) {
      auto end = lead.find("*/", 2);
      if (end == std::string_view::npos) return "";
      from = static_cast<size_t>(lead.data() - rest.data()) + end + 2;
    }
    auto close = rest.find("}}", from);
    if (close == std::string_view::npos) return "";  // unclosed action
    std::string_view body = rest.substr(0, close);
    trim_next = false;
    if (body.size() >= 2 && body.back() == '-' && IsSpace(body[body.size() - 2])) {
      body.remove_suffix(1);
      trim_next = true;
    }
    auto value = Action(body, *this);
    if (!value) return "";
    out += *value;
    tmpl = rest.substr(close + 2);
  }
  return out;
}

std::string WatermarkContent(const Basic& basic, const Watermark& w) {
  return w.Format(basic.Watermark);
}

}  // namespace internal::model
