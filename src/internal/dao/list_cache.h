// ListCache: the totals of the list queries, newest first by id, and where
// their recent pages ended.
//
// A list shows the number of all its matching rows on every page, and
// COUNT(*) reads every one of them. A total is counted at most once per
// freshness interval; a write of this server's own (Changed) makes the next
// call count again, so totals stay exact for those, and only changes made
// outside the server wait up to the interval to show. While one caller
// counts, the others take the last total, unless a write of the server's
// made it wrong.
//
// Marks: a served page tells that the rows from some offset on have ids
// below a given id, so a deeper page can start from that id instead of
// skipping every row before it. Marks hold while the server writes nothing
// and each recount finds the total it had; any such change drops them.
//
// Keys name a list and its filter; there are at most max_keys of them (the
// oldest goes first). Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/error.h"

namespace internal::dao {

class ListCache {
 public:
  // Rows from offset on have ids below `below`.
  struct Mark {
    int64_t offset = 0;
    int64_t below = 0;
  };
  struct View {
    int64_t total = 0;
    // The writes seen: a page read under this view may add marks with it.
    uint64_t generation = 0;
    // The nearest mark at or before the asked offset.
    std::optional<Mark> mark;
  };

  explicit ListCache(std::chrono::milliseconds fresh, size_t max_keys = 256);

  // The total under key (count() when none is fresh) and the mark for offset.
  platform::Result<View> Get(const std::string& key, int64_t offset,
                             const std::function<platform::Result<int64_t>()>& count);
  // A page read under view: rows from offset on have ids below `below`.
  void Note(const std::string& key, const View& view, Mark mark);

  // This server changed rows of the table: every total counts again.
  void Changed();

 private:
  struct Entry {
    int64_t total = 0;
    bool valid = false;  // total is exact but for changes from outside
    bool counting = false;
    std::chrono::steady_clock::time_point counted{};
    std::map<int64_t, int64_t> marks;  // offset -> below
    std::list<std::string>::iterator age;
  };

  Entry& entryLocked(const std::string& key);
  static std::optional<Mark> markLocked(const Entry& e, int64_t offset);

  const std::chrono::milliseconds fresh_;
  const size_t max_keys_;
  std::mutex mu_;            // guards generation_, entries_ and ages_
  uint64_t generation_ = 0;  // every write of the server's adds one
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> ages_;  // keys, oldest first
};

}  // namespace internal::dao
