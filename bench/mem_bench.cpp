// The tracked allocator beside plain malloc/free: one allocate-and-free pair of 64 bytes
// while 10, 1 000 or 100 000 other blocks are live, freeing either the newest block (found
// first on the live list) or the oldest (found last), and the cost of the fill at 4 KiB.
// Run: build/release/bench/mem_bench
#include <benchmark/benchmark.h>
#include <haldo/mem.h>

#include <cstdlib>
#include <deque>
#include <vector>

namespace {

struct LiveBlocks {  // n other blocks held live around the measured pairs
  explicit LiveBlocks(size_t n) {
    for (size_t i = 0; i < n; ++i) held.push_back(u_malloc(64));
  }
  ~LiveBlocks() {
    for (void* p : held) u_free(p);
  }
  std::deque<void*> held;
};

void BM_UMallocFreeNewest(benchmark::State& state) {
  LiveBlocks others(static_cast<size_t>(state.range(0)));
  const auto size = static_cast<uint32_t>(state.range(1));
  for (auto _ : state) {
    void* p = u_malloc(size);
    benchmark::DoNotOptimize(p);
    u_free(p);
  }
}

// Allocates one block and frees the oldest: the live count stays at n and every free walks
// the whole list.
void BM_UMallocFreeOldest(benchmark::State& state) {
  LiveBlocks others(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    others.held.push_back(u_malloc(64));
    u_free(others.held.front());
    others.held.pop_front();
  }
}

void BM_MallocFree(benchmark::State& state) {
  std::vector<void*> others;
  for (int64_t i = 0; i < state.range(0); ++i) others.push_back(std::malloc(64));
  const auto size = static_cast<size_t>(state.range(1));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  for (void* p : others) std::free(p);
}

BENCHMARK(BM_UMallocFreeNewest)
    ->Args({10, 64})
    ->Args({1000, 64})
    ->Args({100000, 64})
    ->Args({10, 4096});
BENCHMARK(BM_UMallocFreeOldest)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_MallocFree)->Args({10, 64})->Args({1000, 64})->Args({100000, 64})->Args({10, 4096});

}  // namespace
