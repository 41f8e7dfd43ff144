#include "internal/dao/list_cache.h"

#include <utility>

namespace internal::dao {

namespace {

// Marks kept per list: enough for the pages a few users click through.
constexpr size_t kMaxMarks = 64;

}  // namespace

ListCache::ListCache(std::chrono::milliseconds fresh, size_t max_keys)
    : fresh_(fresh), max_keys_(max_keys < 1 ? 1 : max_keys) {}

ListCache::Entry& ListCache::entryLocked(const std::string& key) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    ages_.splice(ages_.end(), ages_, it->second.age);
    return it->second;
  }
  if (entries_.size() >= max_keys_) {
    entries_.erase(ages_.front());
    ages_.pop_front();
  }
  Entry& e = entries_[key];
  e.age = ages_.insert(ages_.end(), key);
  return e;
}

std::optional<ListCache::Mark> ListCache::markLocked(const Entry& e, int64_t offset) {
  if (offset <= 0) return std::nullopt;
  auto it = e.marks.upper_bound(offset);
  if (it == e.marks.begin()) return std::nullopt;
  --it;
  return Mark{it->first, it->second};
}

platform::Result<ListCache::View> ListCache::Get(
    const std::string& key, int64_t offset,
    const std::function<platform::Result<int64_t>()>& count) {
  uint64_t seen = 0;
  {
    std::lock_guard lock(mu_);
    Entry& e = entryLocked(key);
    const bool fresh = e.valid && std::chrono::steady_clock::now() - e.counted < fresh_;
    if (fresh || (e.valid && e.counting)) return View{e.total, generation_, markLocked(e, offset)};
    e.counting = true;
    seen = generation_;
  }
  platform::Result<int64_t> counted = count();
  std::lock_guard lock(mu_);
  Entry& e = entryLocked(key);
  e.counting = false;
  if (!counted) return platform::Fail(counted.error());
  // A write during the count may or may not be in it: keep nothing, and
  // hand back a view that notes nothing either.
  if (generation_ != seen) return View{*counted, seen, std::nullopt};
  if (e.valid && e.total != *counted) {
    // Changed from outside: the marks may be off, in this list or another.
    ++generation_;
    for (auto& [_, other] : entries_) other.marks.clear();
  }
  e.total = *counted;
  e.valid = true;
  e.counted = std::chrono::steady_clock::now();
  return View{e.total, generation_, markLocked(e, offset)};
}

void ListCache::Note(const std::string& key, const View& view, Mark mark) {
  std::lock_guard lock(mu_);
  if (view.generation != generation_) return;
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.valid) return;
  auto& marks = it->second.marks;
  if (marks.size() >= kMaxMarks && !marks.contains(mark.offset)) marks.clear();
  marks[mark.offset] = mark.below;
}

void ListCache::Changed() {
  std::lock_guard lock(mu_);
  ++generation_;
  for (auto& [_, e] : entries_) {
    e.valid = false;
    e.marks.clear();
  }
}

}  // namespace internal::dao
