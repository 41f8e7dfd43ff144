/*
 * A leveled logger that writes lines of the form time="..." level=... msg=... to a replaceable
 * sink or to standard error. g_level filters by level, and Write formats the line with the local
 * time from LocalTm. It hands the line to the sink under a mutex, then exits for fatal or throws
 * PanicError for panic. InstallCrashHandler sets a terminate handler that prints the uncaught
 * exception's message and a backtrace, then exits with status 2.
 */
#include "platform/log/log.h"

#include "platform/localtime.h"
#include "platform/text.h"

#include <execinfo.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

namespace platform::log {

namespace {

using platform::Quote;

// A level passes when it comes no later in enum order than this one; the default passes info and
// every level before it.
std::atomic<Level> g_level{Level::kInfo};

struct SinkHolder {
  std::mutex mu;  // guards sink
  std::function<void(std::string_view)> sink;
};
// Never destroyed: detached threads may log while the process ends.
SinkHolder& Holder() {
  static auto* h = new SinkHolder();
  return *h;
}

// Retries short writes and EINTR; any other error drops the rest of the data, since a logger has
// nowhere to report it.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string NowText() {
  time_t now = ::time(nullptr);
  const std::tm tm = LocalTm(now);
  // 32 bytes hold the 19 characters of a four-digit-year timestamp and its terminator.
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

// Matching ignores case and accepts "warn" as an alias, e.g. "DEBUG" gives kDebug; each enum value
// from 0 through kTrace is tried by its LevelName.
std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "warn") return Level::kWarning;
  for (int i = 0; i <= static_cast<int>(Level::kTrace); ++i) {
    if (LevelName(static_cast<Level>(i)) == lower) return static_cast<Level>(i);
  }
  return std::nullopt;
}

void SetLevel(Level level) { g_level.store(level); }
Level GetLevel() { return g_level.load(); }
bool Enabled(Level level) { return level <= g_level.load(); }

std::string FormatLine(std::string_view time, Level level, std::string_view message) {
  std::string line;
  // The extra 48 bytes cover the fixed text, the timestamp and the level name.
  line.reserve(message.size() + 48);
  line += "time=\"";
  line += time;
  line += "\" level=";
  line += LevelName(level);
  line += " msg=";
  line += Quote(message);
  return line;
}

void Write(Level level, std::string_view message) {
  // Only levels after kFatal are filtered, so fatal and panic are always written.
  if (level > Level::kFatal && !Enabled(level)) return;
  std::string line = FormatLine(NowText(), level, message);
  {
    auto& h = Holder();
    // The lock is held while the sink runs, so lines never interleave and the sink is not replaced
    // mid-call; a sink must therefore not log or call SetSink itself.
    std::lock_guard lock(h.mu);
    if (h.sink) {
      h.sink(line);
    } else {
      // The sink gets the line without a newline; standard error gets one appended.
      line += '\n';
      WriteAll(STDERR_FILENO, line);
    }
  }
  // Runs after the lock is released, so nothing is left locked while the process exits or the
  // exception unwinds.
  if (level == Level::kFatal) Exit(1);
  if (level == Level::kPanic) throw PanicError(std::string(message));
}

void SetSink(std::function<void(std::string_view)> sink) {
  auto& h = Holder();
  std::lock_guard lock(h.mu);
  // An empty function sends lines back to standard error.
  h.sink = std::move(sink);
}

void Exit(int status) {
  // stdio is flushed by hand because _exit skips stdio flushing, static destructors and atexit
  // handlers.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

namespace {

[[noreturn]] void OnTerminate() {
  std::string message = "unknown";
  // Rethrowing is the only way to read what(); a non-standard exception, or no current exception
  // at all, leaves "unknown".
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  std::string head = "panic: " + message + "\n\n";
  WriteAll(STDERR_FILENO, head);
  void* frames[64];
  // Up to 64 frames; backtrace_symbols_fd writes straight to the descriptor rather than building
  // strings.
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  Exit(2);
}

}  // namespace

// From then on, any uncaught exception ends in OnTerminate's report and status 2.
void InstallCrashHandler() { std::set_terminate(OnTerminate); }

}  // namespace platform::log
