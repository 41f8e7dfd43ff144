// The server kit's small tables: the kinds of service, the result codes with
// their descriptions, and the kit's errors. Made before main runs; nothing
// in this server reads them but the services' own kind texts.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace record::system::server::kit {

// Text naming a kind of service ("web-api", "file-watcher", ...).
class ServType {
 public:
  ServType() = default;
  ServType(std::string text) : text_(std::move(text)) {}
  ServType(const char* text) : text_(text) {}

  const std::string& String() const { return text_; }
  // One of "net-tcp", "net-udp", "web-api", "simple-tls", "web-socket",
  // "simple-http" and "file-watcher".
  bool Valid() const;

  friend bool operator==(const ServType&, const ServType&) = default;

 private:
  std::string text_;
};

// A result code of the kit's replies.
using ApiCode = int;

struct ApiCodeText {
  std::string zh;
  std::string en;  // empty for every code
};

// The codes and their descriptions: 0 "操作成功", -1 "操作失败", ...
const std::map<ApiCode, ApiCodeText>& ApiCodes();

// "client conn is nil".
const platform::Error& ErrClientConnNil();

// The kit's validation record: a start time and checks of device and space
// ids, all empty.
struct Validator {
  std::chrono::system_clock::time_point start{};
  std::function<bool(std::string_view)> device_id;
  std::function<bool(std::string_view)> space_id;
};
const Validator& Validation();

}  // namespace record::system::server::kit
