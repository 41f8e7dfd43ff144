/*
 * Builds 63-bit ids from a millisecond clock, a node number and a per-millisecond sequence, and
 * formats them in base 36. New checks the node number; Generate, under mu_, reads the clock, keeps
 * time from going back and advances the sequence. SnowflakeCode keeps one process-wide node 1 and
 * formats its next id.
 */
#include "tools/codes/snowflake.h"

#include <chrono>
#include <thread>

#include "platform/log/log.h"

namespace tools::codes {

namespace {

constexpr int kNodeBits = 10;
constexpr int kSequenceBits = 12;
// kMaxNode is 1023 and kSequenceMask 4095, the largest values 10 and 12 bits hold.
constexpr int64_t kMaxNode = (int64_t{1} << kNodeBits) - 1;
constexpr int64_t kSequenceMask = (int64_t{1} << kSequenceBits) - 1;

}  // namespace

SnowflakeNode::Clock SnowflakeNode::MonotonicMillis() {
  using namespace std::chrono;
  // The wall clock is read once; later readings add only steady_clock's elapsed time, so they
  // never go back even if the system clock does.
  const int64_t wall_start =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const steady_clock::time_point steady_start = steady_clock::now();
  return [wall_start, steady_start] {
    return wall_start + duration_cast<milliseconds>(steady_clock::now() - steady_start).count();
  };
}

platform::Result<std::unique_ptr<SnowflakeNode>> SnowflakeNode::New(int64_t node, Clock now) {
  if (node < 0 || node > kMaxNode) {
    return platform::Fail("Node number must be between 0 and " + std::to_string(kMaxNode));
  }
  return std::unique_ptr<SnowflakeNode>(new SnowflakeNode(node, std::move(now)));
}

int64_t SnowflakeNode::Generate() {
  std::lock_guard lock(mu_);
  int64_t ms = now_() - kSnowflakeEpochMs;
  // A clock that went back counts as still being in the last millisecond.
  if (ms < last_ms_) ms = last_ms_;
  // Same millisecond as the last id: bump the sequence. Wrapping from 4095 to 0 means 4096 ids
  // were already used, so spin until the clock passes last_ms_.
  if (ms == last_ms_) {
    sequence_ = (sequence_ + 1) & kSequenceMask;
    if (sequence_ == 0) {
      // mu_ stays held while yielding, so other callers on this node wait until the millisecond
      // ends.
      while (ms <= last_ms_) {
        std::this_thread::yield();
        ms = now_() - kSnowflakeEpochMs;
      }
    }
  } else {
    sequence_ = 0;
  }
  last_ms_ = ms;
  // The millisecond count sits from bit 22 up, the node in bits 12 to 21 and the sequence in bits
  // 0 to 11.
  return (ms << (kNodeBits + kSequenceBits)) | (node_ << kSequenceBits) | sequence_;
}

std::string FormatBase36(int64_t id) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Zero needs its own case because the loop below emits no digit for it.
  if (id == 0) return "0";
  const bool negative = id < 0;
  // Work on the unsigned magnitude so the smallest int64 has one too.
  uint64_t rest = negative ? ~static_cast<uint64_t>(id) + 1 : static_cast<uint64_t>(id);
  std::string out;
  while (rest > 0) {
    // Digits come out least significant first and go in at the front: 36 yields 0 then 1, read
    // "10".
    out.insert(out.begin(), kDigits[rest % 36]);
    rest /= 36;
  }
  if (negative) out.insert(out.begin(), '-');
  return out;
}

std::string SnowflakeCode() {
  // Made once, never destroyed: codes stay available while the process exits.
  static SnowflakeNode* const node = [] {
    auto made = SnowflakeNode::New(1);
    if (!made) {
      platform::log::Errorf("snowflake.NewNode(1) failed, err:{}", made.error().Message());
      return static_cast<SnowflakeNode*>(nullptr);
    }
    return made->release();
  }();
  // If the node could not be made, every call returns "" after the single logged error.
  if (node == nullptr) return "";
  return FormatBase36(node->Generate());
}

}  // namespace tools::codes
