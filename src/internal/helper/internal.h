// Shared pieces of the Helper's operations.
#pragma once

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "internal/model/model.h"

namespace internal::helper {

// fn(i) for every i below n, each on a thread of its own; returns when all
// have ended.
template <class Fn>
void fanOut(size_t n, Fn&& fn) {
  std::vector<std::jthread> tasks;
  tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) tasks.emplace_back([&fn, i] { fn(i); });
}

// "2006-01-02 15:04:05" in the host's zone.
std::string localTime(model::Time t);

}  // namespace internal::helper
