// Values bound to statements, and the time type of the database layer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace platform::sql {

// Times are kept to the millisecond: what the columns hold.
using Time = std::chrono::system_clock::time_point;

// One bound parameter.
class Value {
 public:
  using List = std::vector<Value>;
  using Rep = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Time,
                           std::shared_ptr<const List>>;

  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  template <class T>
  requires std::is_same_v<T, bool> Value(T v) : rep_(v) {}
  Value(int v) : rep_(int64_t{v}) {}
  Value(long v) : rep_(int64_t{v}) {}
  Value(long long v) : rep_(int64_t{v}) {}
  Value(unsigned v) : rep_(uint64_t{v}) {}
  Value(unsigned long v) : rep_(uint64_t{v}) {}
  Value(unsigned long long v) : rep_(uint64_t{v}) {}
  Value(double v) : rep_(v) {}
  Value(std::string v) : rep_(std::move(v)) {}
  Value(std::string_view v) : rep_(std::string(v)) {}
  Value(const char* v) : rep_(std::string(v)) {}
  template <class Dur>
  Value(std::chrono::time_point<std::chrono::system_clock, Dur> v)
      : rep_(std::chrono::time_point_cast<Time::duration>(v)) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }
  // A list, for IN conditions.
  template <class T>
  Value(const std::vector<T>& items) {
    auto list = std::make_shared<List>();
    list->reserve(items.size());
    for (const auto& item : items) list->emplace_back(item);
    rep_ = std::shared_ptr<const List>(std::move(list));
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(rep_); }
  bool IsList() const { return std::holds_alternative<std::shared_ptr<const List>>(rep_); }
  const List& Items() const;
  const Rep& rep() const { return rep_; }

 private:
  Rep rep_;
};

using Args = std::vector<Value>;

}  // namespace platform::sql
