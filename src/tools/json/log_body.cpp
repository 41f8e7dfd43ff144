#include "tools/json/log_body.h"

#include <vector>

#include "platform/text.h"
#include "tools/json/json.h"

namespace tools::json {

namespace {

bool isSecretKey(std::string_view key) {
  return platform::EqualFoldASCII(key, "pwd") || platform::EqualFoldASCII(key, "password") ||
         platform::EqualFoldASCII(key, "token");
}

// Without recursion, though the parse bound keeps the depth small anyway.
void mask(nlohmann::ordered_json& root) {
  std::vector<nlohmann::ordered_json*> todo{&root};
  while (!todo.empty()) {
    nlohmann::ordered_json& j = *todo.back();
    todo.pop_back();
    if (j.is_object()) {
      for (auto& item : j.items()) {
        if (isSecretKey(item.key())) {
          item.value() = "***";
        } else if (item.value().is_structured()) {
          todo.push_back(&item.value());
        }
      }
    } else if (j.is_array()) {
      for (auto& v : j) {
        if (v.is_structured()) todo.push_back(&v);
      }
    }
  }
}

}  // namespace

std::string LogBody::Text() const {
  const std::string size = fmt::format("({} bytes)", body_.size());
  constexpr Options kBounds{
      .wording = Wording::kBus, .max_depth = kLogBodyMaxDepth, .max_bytes = kLogBodyMaxBytes};
  nlohmann::ordered_json j;
  if (Parse(body_, &j, kBounds) || !j.is_structured()) return size;
  mask(j);
  return Dump(j);
}

}  // namespace tools::json
