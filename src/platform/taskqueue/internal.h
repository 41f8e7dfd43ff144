// Shared by the client and the server: key names, the Lua scripts that make
// every state change atomic, and small helpers. Not for other packages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/redis/redis.h"
#include "platform/taskqueue/taskqueue.h"

namespace platform::taskqueue::internal {

// Layout under a namespace prefix P:
//   P task:<id>                 hash of one task (fields below)
//   P queue:<name>:pending      list, pushed left, taken right
//   P queue:<name>:active       zset id -> lease expiry (ms)
//   P queue:<name>:scheduled    zset id -> due time (ms)
//   P queue:<name>:retry        zset id -> due time (ms)
//   P queue:<name>:archived     zset id -> archive time (ms)
//   P notify                    list of wake-up tokens for idle servers
// Task fields: type payload queue state max_retry retried group timeout
// process_at enqueued_at error failed_at lease.
class Keys {
 public:
  explicit Keys(std::string ns) : ns_(std::move(ns)) {}
  std::string TaskPrefix() const { return ns_ + "task:"; }
  std::string Task(std::string_view id) const { return TaskPrefix() + std::string(id); }
  std::string Pending(std::string_view q) const { return Queue(q, "pending"); }
  std::string Active(std::string_view q) const { return Queue(q, "active"); }
  std::string Scheduled(std::string_view q) const { return Queue(q, "scheduled"); }
  std::string Retry(std::string_view q) const { return Queue(q, "retry"); }
  std::string Archived(std::string_view q) const { return Queue(q, "archived"); }
  std::string Notify() const { return ns_ + "notify"; }

 private:
  std::string Queue(std::string_view q, std::string_view kind) const {
    return ns_ + "queue:" + std::string(q) + ":" + std::string(kind);
  }
  std::string ns_;
};

// Archived tasks are kept this long, and at most this many per queue.
inline constexpr std::chrono::hours kArchiveRetention{24 * 90};
inline constexpr int kMaxArchived = 10000;

const redis::Script& EnqueueScript();
const redis::Script& DequeueScript();
const redis::Script& DoneScript();
const redis::Script& DoneAndTakeScript();
const redis::Script& RetryScript();
const redis::Script& ArchiveScript();
const redis::Script& RenewScript();
const redis::Script& RequeueScript();
const redis::Script& RecoverScript();
const redis::Script& ForwardScript();
const redis::Script& DeleteScript();

int64_t ToMillis(Clock::time_point t);
Clock::time_point FromMillis(int64_t ms);
std::string NowMillisText();

// A number stored as text; 0 for an empty or missing field.
int64_t ParseInt(std::string_view s);

// 32 random hex digits in the 8-4-4-4-12 form of a UUID.
std::string NewID();
// 16 random hex digits.
std::string NewToken();

// At most kMaxErrorBytes, cut at a character boundary.
std::string ClipError(std::string_view text);

std::optional<TaskState> ParseState(std::string_view name);

}  // namespace platform::taskqueue::internal
