// The framework's logging functions: the process-wide logger plus a caller
// suffix naming the function and line that logged (every level but info).
//
//   Errorf("{} model {} - {} init failed", tag, id, name);
//   Errorln("keep alive", ip, err);
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/log/log.h"

namespace record::system::utils::log {

// The caller's full name: "<module>/<source folder>.<function>", e.g.
// "quarn/record/system/app.APP.Run". The entry's functions have no "/" in it.
std::string FullName(std::string_view file, std::string_view function);

// The suffix for a full name and line: " <- ->", " <%s %d>" or " <%s %s %d>".
std::string logFuncInfo(std::string_view full_name, unsigned line);

std::string CallerSuffix(const std::source_location& loc);

// A format string that also remembers where it was written.
template <class... Args>
struct LocatedFormat {
  template <class S>
  consteval LocatedFormat(const S& s, std::source_location l = std::source_location::current())
      : format(s), loc(l) {}
  fmt::format_string<Args...> format;
  std::source_location loc;
};

template <class... Args>
using Format = LocatedFormat<std::type_identity_t<Args>...>;

// Text of one value as the logging functions print it.
template <class T>
std::string ValueText(const T& v) {
  return fmt::format("{}", v);
}

template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// Go's Print joining: a blank between two neighbours only when neither is text.
template <class... Args>
std::string PrintText(const Args&... args) {
  std::string out;
  bool prev_text = true, first = true;
  auto one = [&](const auto& v) {
    constexpr bool is_text = kIsText<std::decay_t<decltype(v)>>;
    if (!first && !prev_text && !is_text) out += ' ';
    out += ValueText(v);
    prev_text = is_text;
    first = false;
  };
  (one(args), ...);
  return out;
}

// Println joining: single blanks between all values.
template <class... Args>
std::string PrintlnText(const Args&... args) {
  std::string out;
  bool first = true;
  auto one = [&](const auto& v) {
    if (!first) out += ' ';
    out += ValueText(v);
    first = false;
  };
  (one(args), ...);
  return out;
}

void WriteWithSuffix(platform::log::Level level, std::string message,
                     const std::source_location& loc);

template <class... Args>
[[noreturn]] void Fatalf(Format<Args...> f, Args&&... args) {
  WriteWithSuffix(platform::log::Level::kFatal, fmt::format(f.format, std::forward<Args>(args)...),
                  f.loc);
  platform::log::Exit(1);
}
template <class... Args>
void Errorf(Format<Args...> f, Args&&... args) {
  // Not even formatted for a level that drops it.
  if (!platform::log::Enabled(platform::log::Level::kError)) return;
  WriteWithSuffix(platform::log::Level::kError, fmt::format(f.format, std::forward<Args>(args)...),
                  f.loc);
}
template <class... Args>
void Warnf(Format<Args...> f, Args&&... args) {
  if (!platform::log::Enabled(platform::log::Level::kWarning)) return;
  WriteWithSuffix(platform::log::Level::kWarning,
                  fmt::format(f.format, std::forward<Args>(args)...), f.loc);
}
template <class... Args>
void Debugf(Format<Args...> f, Args&&... args) {
  if (!platform::log::Enabled(platform::log::Level::kDebug)) return;
  WriteWithSuffix(platform::log::Level::kDebug, fmt::format(f.format, std::forward<Args>(args)...),
                  f.loc);
}
template <class... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  if (!platform::log::Enabled(platform::log::Level::kInfo)) return;
  platform::log::Write(platform::log::Level::kInfo, fmt::format(f, std::forward<Args>(args)...));
}

// Value-list forms. They are types so the caller's location can follow the
// values: Errorln("a", 1) logs "a 1 <...>".
template <class... Args>
struct Fatal {
  [[noreturn]] Fatal(const Args&... args,
                     std::source_location loc = std::source_location::current()) {
    WriteWithSuffix(platform::log::Level::kFatal, PrintText(args...), loc);
    platform::log::Exit(1);
  }
};
template <class... Args>
Fatal(const Args&...) -> Fatal<Args...>;

template <class... Args>
struct Errorln {
  Errorln(const Args&... args, std::source_location loc = std::source_location::current()) {
    WriteWithSuffix(platform::log::Level::kError, PrintlnText(args...), loc);
  }
};
template <class... Args>
Errorln(const Args&...) -> Errorln<Args...>;

template <class... Args>
struct Warnln {
  Warnln(const Args&... args, std::source_location loc = std::source_location::current()) {
    WriteWithSuffix(platform::log::Level::kWarning, PrintlnText(args...), loc);
  }
};
template <class... Args>
Warnln(const Args&...) -> Warnln<Args...>;

}  // namespace record::system::utils::log
