// Error: an error value with a message and an optional cause.
//
// A default-constructed Error means "no error". Wrapping keeps the cause, so
// code can still ask whether a known error sits anywhere in the chain (Is).
// Both Error and Result are [[nodiscard]]: a result that is dropped on
// purpose says so with a (void) cast and a short why.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace platform {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message);
  // The message is the whole text; the cause stays attached for Is().
  Error(std::string message, const Error& cause);

  // prefix + cause's message, with the cause attached ("获取设备失败：" + cause).
  static Error Wrap(std::string_view prefix, const Error& cause);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // Empty when there is no error.
  const std::string& Message() const;
  // The wrapped error, or an empty Error.
  Error Cause() const;
  // True when this error or one of its causes is target (same origin).
  bool Is(const Error& target) const;

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// std::expected with Error, under a name the compiler can hold to
// [[nodiscard]] (an alias cannot carry it).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(Base other) : Base(std::move(other)) {}
};

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace platform

template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const platform::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
