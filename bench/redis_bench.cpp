// Round trips through the Redis pool and the task queue's enqueue, one
// thread and many: what one call costs and how the pool scales.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/redis/redis.h"
#include "platform/redis/testing.h"
#include "platform/taskqueue/taskqueue.h"

namespace {

namespace redis = platform::redis;
namespace tq = platform::taskqueue;

// One pool and namespace for the whole run, shared by every benchmark thread;
// the keys go when the program ends.
struct Shared {
  Shared()
      : pool(std::make_shared<redis::Pool>(redis::testing::ServerOptions())),
        prefix(redis::testing::UniquePrefix("bench-redis")) {}
  ~Shared() { redis::testing::DeleteKeys(*pool, prefix); }
  std::shared_ptr<redis::Pool> pool;
  std::string prefix;
};

Shared& S() {
  static Shared s;
  return s;
}

void BM_SetGet(benchmark::State& state) {
  const std::string key = S().prefix + "k" + std::to_string(state.thread_index());
  const std::string value(256, 'v');
  for (auto _ : state) {
    if (S().pool->Set(key, value)) state.SkipWithError("SET failed");
    auto got = S().pool->Get(key);
    if (!got) state.SkipWithError("GET failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_SetGet)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

void BM_Enqueue(benchmark::State& state) {
  tq::Client client(S().pool, S().prefix + "tq:");
  const std::string payload = R"({"course_id":"20240929150650","user_id":42})";
  for (auto _ : state) {
    auto info = client.Enqueue({"bench:noop", payload});
    if (!info) state.SkipWithError("enqueue failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Enqueue)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
