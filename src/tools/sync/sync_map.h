// SyncMap: a map from text keys to values of one type T that any number of
// threads may use at once.
//
// Values are copied in and out; with a pointer type (the recorder registry
// holds std::shared_ptr<RecordDevice>) callers share the pointees.
//
// Iteration (Range and every bulk operation built on it) walks a copy of the
// entries taken when it starts, and calls back without holding the map's
// lock: it visits no key twice, and the callback may read or change the map
// itself. Entries stored, replaced or removed meanwhile may or may not be
// seen.
//
// LoadOrInit and LoadOrInitWithError run their initialisers under one lock
// per map, so an absent key is initialised exactly once however many
// threads ask for it at the same time; initialisers of different keys run
// one after another. That lock orders these two calls among themselves only:
// Store, Delete and the rest never wait for it. An initialiser may use the
// map's other operations, but calling LoadOrInit on the same map deadlocks.
//
// The lock lives beside the entries, not among them: no key is reserved, and
// no operation ever shows it.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tools::sync {

// A callable taking nothing whose result converts to R.
template <class F, class R>
concept ReturnsOf = std::invocable<F&> && std::convertible_to<std::invoke_result_t<F&>, R>;

template <class T>
class SyncMap {
 public:
  SyncMap() = default;
  SyncMap(const SyncMap&) = delete;
  SyncMap& operator=(const SyncMap&) = delete;
  // Takes other's entries; other is left empty.
  SyncMap(SyncMap&& other) : entries_(other.TakeAll()) {}
  SyncMap& operator=(SyncMap&& other) {
    Entries taken = other.TakeAll();
    std::unique_lock lock(mu_);
    entries_ = std::move(taken);
    return *this;
  }

  std::optional<T> Load(std::string_view key) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  void Store(std::string_view key, T value) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      it->second = std::move(value);
    } else {
      entries_.emplace(std::string(key), std::move(value));
    }
  }

  std::optional<T> LoadAndDelete(std::string_view key) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<T> value(std::move(it->second));
    entries_.erase(it);
    return value;
  }

  // When the key is present, calls each callback with its value, in the
  // order given, then removes the key; when absent, calls none. The three
  // steps are not one: a value stored under the key by another thread in
  // between is removed without the callbacks having seen it.
  template <std::invocable<const T&>... Callbacks>
  void Delete(std::string_view key, Callbacks&&... callbacks) {
    std::optional<T> value = Load(key);
    if (!value) return;
    (std::invoke(callbacks, std::as_const(*value)), ...);
    Erase(key);
  }

  // Removes every entry that Range would visit.
  void DeleteAll() {
    for (auto& [key, value] : Snapshot()) Erase(key);
  }

  // Removes everything at once.
  void Clear() {
    std::unique_lock lock(mu_);
    entries_.clear();
  }

  // Calls fn(key, value) for each entry, in no fixed order, until it returns
  // false.
  template <std::predicate<const std::string&, const T&> Fn>
  void Range(Fn&& fn) const {
    for (const auto& [key, value] : Snapshot()) {
      if (!std::invoke(fn, key, value)) return;
    }
  }

  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (auto& [key, value] : Snapshot()) keys.push_back(std::move(key));
    return keys;
  }

  std::vector<T> Values() const {
    std::vector<T> values;
    for (auto& [key, value] : Snapshot()) values.push_back(std::move(value));
    return values;
  }

  size_t Len() const {
    std::shared_lock lock(mu_);
    return entries_.size();
  }

  std::map<std::string, T> ToMap() const {
    std::map<std::string, T> out;
    for (auto& [key, value] : Snapshot()) out.emplace(std::move(key), std::move(value));
    return out;
  }

  SyncMap Clone() const {
    SyncMap out;
    for (auto& [key, value] : Snapshot()) out.entries_.emplace(std::move(key), std::move(value));
    return out;
  }

  // Stores every entry of other here, replacing equal keys.
  void Merge(const SyncMap& other) {
    for (auto& [key, value] : other.Snapshot()) Store(key, std::move(value));
  }

  template <std::invocable<const std::string&, const T&> Fn>
  void OperateAll(Fn&& fn) const {
    for (const auto& [key, value] : Snapshot()) std::invoke(fn, key, value);
  }

  // For every entry: calls fn, then removes the entry.
  template <std::invocable<const std::string&, const T&> Fn>
  void OperateAndRemoveAll(Fn&& fn) {
    for (const auto& [key, value] : Snapshot()) {
      std::invoke(fn, key, value);
      Erase(key);
    }
  }

  // The value under key; when absent, init()'s value, which is stored.
  template <ReturnsOf<T> Init>
  T LoadOrInit(std::string_view key, Init&& init) {
    std::lock_guard init_lock(init_mu_);
    if (std::optional<T> value = Load(key)) return *std::move(value);
    T value = std::invoke(init);
    Store(key, value);
    return value;
  }

  // As LoadOrInit, but init may fail: its error is returned and nothing is
  // stored, so the next call runs init again.
  template <ReturnsOf<platform::Result<T>> Init>
  platform::Result<T> LoadOrInitWithError(std::string_view key, Init&& init) {
    std::lock_guard init_lock(init_mu_);
    if (std::optional<T> value = Load(key)) return *std::move(value);
    platform::Result<T> result = std::invoke(init);
    if (result) Store(key, *result);
    return result;
  }

  // The untyped map's primitives, for completeness.

  // The present value and true, or stores value and gives it with false.
  std::pair<T, bool> LoadOrStore(std::string_view key, T value) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) return {it->second, true};
    entries_.emplace(std::string(key), value);
    return {std::move(value), false};
  }

  // Stores value and gives the one it replaced, if any.
  std::optional<T> Swap(std::string_view key, T value) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      entries_.emplace(std::string(key), std::move(value));
      return std::nullopt;
    }
    return std::exchange(it->second, std::move(value));
  }

  // Replaces the value only when the key holds old.
  bool CompareAndSwap(std::string_view key, const T& old_value,
                      T new_value) requires std::equality_comparable<T> {
    std::unique_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !(it->second == old_value)) return false;
    it->second = std::move(new_value);
    return true;
  }

  // Removes the key only when it holds old.
  bool CompareAndDelete(std::string_view key,
                        const T& old_value) requires std::equality_comparable<T> {
    std::unique_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !(it->second == old_value)) return false;
    entries_.erase(it);
    return true;
  }

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Entries = std::unordered_map<std::string, T, KeyHash, std::equal_to<>>;

  std::vector<std::pair<std::string, T>> Snapshot() const {
    std::shared_lock lock(mu_);
    return {entries_.begin(), entries_.end()};
  }

  void Erase(std::string_view key) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) entries_.erase(it);
  }

  Entries TakeAll() {
    std::unique_lock lock(mu_);
    return std::exchange(entries_, Entries());
  }

  mutable std::shared_mutex mu_;  // guards entries_
  Entries entries_;
  std::mutex init_mu_;  // orders LoadOrInit and LoadOrInitWithError
};

template <class T>
SyncMap<T> NewSyncMap() {
  return SyncMap<T>();
}

}  // namespace tools::sync
