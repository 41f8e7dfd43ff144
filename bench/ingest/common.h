// What the ingest benchmarks share: their flags, the lesson they write and
// the row counts they poll.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/db/db.h"

namespace bench::ingest {

// "--name value" pairs; an unknown flag ends the program with status 2.
inline void ParseFlags(int argc, char** argv,
                       const std::map<std::string_view, std::function<void(const char*)>>& flags) {
  for (int i = 1; i + 1 < argc; i += 2) {
    auto it = flags.find(argv[i]);
    if (it == flags.end()) {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      std::exit(2);
    }
    it->second(argv[i + 1]);
  }
}

inline std::function<void(const char*)> Int(int* out) {
  return [out](const char* v) { *out = std::atoi(v); };
}
inline std::function<void(const char*)> Text(std::string* out) {
  return [out](const char* v) { *out = v; };
}

// A lesson as a recorder leaves it: three channels of two files each.
inline std::string Meta(int i) {
  nlohmann::json list = nlohmann::json::array();
  for (int c = 0; c < 3; ++c) {
    nlohmann::json subs = nlohmann::json::array();
    for (int f = 0; f < 2; ++f) {
      subs.push_back({{"subIndex", f},
                      {"name", fmt::format("ch{}_{}.mp4", c, f)},
                      {"size", 1 << 20},
                      {"duration", 1200 + i % 60},
                      {"startTime", "2024-03-01 08:00:00:000"},
                      {"endTime", "2024-03-01 08:20:00:000"}});
    }
    list.push_back({{"channel", c},
                    {"channelName", fmt::format("channel {}", c)},
                    {"previewImageName", fmt::format("ch{}.jpg", c)},
                    {"subFileList", subs}});
  }
  return nlohmann::json{{"liveId", fmt::format("live-{}", i)},
                        {"creationTime", "2024-03-01 08:00:00:250"},
                        {"fileList", list}}
      .dump();
}

// The single number a query gives; -1 (and the error on standard error) when it fails.
inline int64_t Count(tools::db::Engine& db, const std::string& q) {
  int64_t n = -1;
  if (auto err = db.First(q, {}, {&n})) {
    std::fprintf(stderr, "%s: %s\n", q.c_str(), err.Message().c_str());
  }
  return n;
}

}  // namespace bench::ingest
