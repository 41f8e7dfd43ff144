// Bus topics: "/" AppName "/" Direction "/" ID "/" Primitive.
//
// Requests travel on direction "input" to the application they name,
// replies on "res" under the requester's own prefix, reports on "output".
// A few families ("app", "iot", "quarn", "protocol") lay their segments out
// differently; GetTopicValue knows them.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace adapter::lib::topic {

using APPName = std::string;
using Direction = std::string;

inline constexpr std::string_view kDirectionInput = "input";
inline constexpr std::string_view kDirectionRes = "res";
inline constexpr std::string_view kDirectionOutput = "output";

// A parsed topic. Fields the topic does not give stay empty.
struct Value {
  APPName AppName;
  topic::Direction Direction;
  std::string ID;         // a request's sequence id or a device id
  std::string Primitive;  // the message kind

  // "/%s/%s/%s/%s" of the four fields; empty fields give empty segments.
  std::string ToString() const;
  // The topic exactly as parsed; empty for a value built by hand.
  const std::string& SrcString() const { return src_; }

 private:
  friend platform::Result<Value> GetTopicValue(std::string_view topic);
  std::string src_;
};

// Fails with "invalid topic" (and a warning saying which rule failed).
platform::Result<Value> GetTopicValue(std::string_view topic);

}  // namespace adapter::lib::topic
