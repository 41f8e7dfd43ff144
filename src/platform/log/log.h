// The process-wide leveled logger.
//
// One line per entry on standard error:
//   time="2024-09-29 15:06:50" level=warning msg="..."
// in local time. Quotes, backslashes and control characters in the message
// are escaped so an entry never spans lines. A panic entry is written and
// then thrown as PanicError; a fatal entry is written and the process ends
// with status 1 at once.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace platform::log {

enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);
// Any letter case; "warn" and "warning" both name the warning level.
std::optional<Level> ParseLevel(std::string_view name);

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Thrown by panic-level entries. The web layer turns it into HTTP 500; left
// uncaught, the crash handler reports it and the process ends with status 2.
class PanicError : public std::runtime_error {
 public:
  explicit PanicError(const std::string& message) : std::runtime_error(message) {}
};

// Writes an entry when its level is enabled. Panic and fatal entries are
// always written and never return normally.
void Write(Level level, std::string_view message);

template <class... Args>
void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (level > Level::kFatal && !Enabled(level)) return;
  Write(level, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void Panicf(fmt::format_string<Args...> format, Args&&... args) {
  Write(Level::kPanic, fmt::format(format, std::forward<Args>(args)...));
  throw PanicError("unreachable");
}
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Write(Level::kFatal, fmt::format(format, std::forward<Args>(args)...));
  throw PanicError("unreachable");
}
template <class... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kError, format, std::forward<Args>(args)...);
}
template <class... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kWarning, format, std::forward<Args>(args)...);
}
template <class... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kInfo, format, std::forward<Args>(args)...);
}
template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  Logf(Level::kDebug, format, std::forward<Args>(args)...);
}

// Formats one entry (without the trailing newline); exposed for tests.
std::string FormatLine(std::string_view time, Level level, std::string_view message);

// Tests capture entries here instead of standard error; nullptr restores it.
void SetSink(std::function<void(std::string_view line)> sink);

// Flushes standard output and ends the process at once.
[[noreturn]] void Exit(int status);

// Installs the terminate handler that reports an uncaught exception
// ("panic: " and its message, then a backtrace) and ends with status 2.
void InstallCrashHandler();

}  // namespace platform::log
