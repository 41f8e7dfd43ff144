// Snowflake ids and codes: unique within the process, roughly ordered by time.
//
// An id is a positive 63-bit number: milliseconds since kSnowflakeEpochMs in
// the upper 41 bits, the node number in the next 10 and a sequence number in
// the lowest 12. Within one millisecond the sequence counts up from 0; when
// it runs out the generator waits for the next millisecond.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error.h"

namespace tools::codes {

inline constexpr int64_t kSnowflakeEpochMs = 1288834974657;  // 2010-11-04 01:42:54.657 UTC

class SnowflakeNode {
 public:
  // Milliseconds since the Unix epoch.
  using Clock = std::function<int64_t()>;

  // The wall-clock time at the first call, advanced by a monotonic clock
  // from then on: setting the host's clock back never repeats an id.
  static Clock MonotonicMillis();

  // node must be in [0, 1023]. now is read under the node's lock.
  static platform::Result<std::unique_ptr<SnowflakeNode>> New(int64_t node,
                                                              Clock now = MonotonicMillis());

  // Safe to call from any thread. Ids only grow, even if now goes back.
  int64_t Generate();

 private:
  SnowflakeNode(int64_t node, Clock now) : node_(node), now_(std::move(now)) {}

  const int64_t node_;
  const Clock now_;
  std::mutex mu_;        // guards last_ms_ and sequence_
  int64_t last_ms_ = 0;  // since the epoch
  int64_t sequence_ = 0;
};

// id in base 36, digits 0-9 then lower-case a-z.
std::string FormatBase36(int64_t id);

// The next id of the process's generator (node 1) in base 36: course
// numbers and other unique keys. Not for secrets: see RandomToken.
std::string SnowflakeCode();

}  // namespace tools::codes
