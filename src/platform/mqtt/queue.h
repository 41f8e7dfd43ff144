// Incoming messages waiting for a client's own thread. The MQTT library's
// callbacks fill it and must never wait (the library deadlocks), so the queue
// is bounded by a count and a byte total and, past either, drops the newest
// message. A warning says how many were dropped, at most once a second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/log/log.h"
#include "platform/mqtt/mqtt.h"

namespace platform::mqtt {

template <class T>
class InboundQueue {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // what names the queue in the warning ("mqtt client record42_0").
  explicit InboundQueue(std::string what, QueueLimits limits = {}, Clock clock = {})
      : what_(std::move(what)), limits_(limits), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  }

  // Never waits. False when the item did not fit and was dropped.
  bool Push(T item, size_t bytes) {
    size_t report = 0;
    bool kept = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      if (count_ < limits_.messages && bytes <= limits_.bytes - bytes_) {
        items_.push_back({std::move(item), bytes});
        ++count_;
        bytes_ += bytes;
        kept = true;
      } else {
        ++dropped_;
        report = takeReport();
      }
    }
    // After a drop too: a waiting consumer then reports what was held back.
    cv_.notify_one();
    if (report > 0) warn(report);
    return kept;
  }

  // What must not be lost (the link's own events): counts to neither bound.
  void PushAlways(T item) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      items_.push_back({std::move(item), 0, true});
    }
    cv_.notify_one();
  }

  // The oldest item, waiting for one; nullopt once closed. Drops not yet
  // reported are reported here once their second is over.
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (size_t report = takeReport(); report > 0) {
        lk.unlock();
        warn(report);
        lk.lock();
      }
      if (closed_) return std::nullopt;
      if (!items_.empty()) break;
      if (dropped_ > 0) {
        cv_.wait_for(lk, std::chrono::seconds(1));
      } else {
        cv_.wait(lk);
      }
    }
    Entry e = std::move(items_.front());
    items_.pop_front();
    if (!e.always) {
      --count_;
      bytes_ -= e.bytes;
    }
    return std::move(e.item);
  }

  // Wakes every waiter; later pushes are ignored.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  struct Entry {
    T item;
    size_t bytes = 0;
    bool always = false;
  };

  // Under mu_: the drops to report now, if a second has passed since the last report.
  size_t takeReport() {
    if (dropped_ == 0) return 0;
    const auto now = clock_();
    if (reported_ && now - last_report_ < std::chrono::seconds(1)) return 0;
    reported_ = true;
    last_report_ = now;
    return std::exchange(dropped_, 0);
  }

  void warn(size_t dropped) const {
    log::Warnf("{}: incoming queue full ({} messages or {} bytes), {} messages dropped", what_,
               limits_.messages, limits_.bytes, dropped);
  }

  const std::string what_;
  const QueueLimits limits_;
  Clock clock_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<Entry> items_;
  size_t count_ = 0;
  size_t bytes_ = 0;
  size_t dropped_ = 0;  // since the last report
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_report_{};
  bool closed_ = false;
};

}  // namespace platform::mqtt
