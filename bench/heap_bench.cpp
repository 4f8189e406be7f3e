// Timeout heap costs at 100, 10 000 and 100 000 entries: push, pop (live and after lazy
// cancels) and a single cancel. Run: build/release/bench/heap_bench
#include <benchmark/benchmark.h>
#include <haldo/timeout_heap.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

void* Token(size_t n) { return reinterpret_cast<void*>(n + 1); }

std::vector<TimeoutTime> RandomKeys(size_t n) {
  std::mt19937_64 random(42);
  std::vector<TimeoutTime> keys(n);
  for (auto& key : keys) key = random() % 1000000;
  return keys;
}

// Push n random deadlines into a heap that starts at the loop's capacity of 16.
void BM_HeapPush(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto keys = RandomKeys(n);
  for (auto _ : state) {
    TimeoutHeap* h = timeout_heap_create(16);
    for (size_t i = 0; i < n; ++i) timeout_heap_push(h, keys[i], Token(i));
    benchmark::DoNotOptimize(h->size);
    state.PauseTiming();
    timeout_heap_destroy(h);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Pop n live entries; with cancel_every k, every k-th entry was cancelled first, so the pops
// also discard those at the root.
void PopAll(benchmark::State& state, size_t cancel_every) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto keys = RandomKeys(n);
  TimeoutEntry entry;
  for (auto _ : state) {
    state.PauseTiming();
    TimeoutHeap* h = timeout_heap_create(n);
    for (size_t i = 0; i < n; ++i) timeout_heap_push(h, keys[i], Token(i));
    if (cancel_every != 0) {
      for (size_t i = 0; i < n; i += cancel_every) timeout_heap_cancel(h, keys[i], Token(i));
    }
    state.ResumeTiming();
    while (timeout_heap_pop(h, &entry) == 0) benchmark::DoNotOptimize(entry);
    state.PauseTiming();
    timeout_heap_destroy(h);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
void BM_HeapPop(benchmark::State& state) { PopAll(state, 0); }
void BM_HeapPopHalfCancelled(benchmark::State& state) { PopAll(state, 2); }

// One cancel of a random entry in a heap of n: a linear scan to the first match.
void BM_HeapCancel(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto keys = RandomKeys(n);
  TimeoutHeap* h = timeout_heap_create(n);
  for (size_t i = 0; i < n; ++i) timeout_heap_push(h, keys[i], Token(i));
  std::mt19937 random(7);
  for (auto _ : state) {
    const size_t i = random() % n;
    benchmark::DoNotOptimize(timeout_heap_cancel(h, keys[i], Token(i)));
  }
  timeout_heap_destroy(h);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_HeapPush)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK(BM_HeapPop)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK(BM_HeapPopHalfCancelled)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK(BM_HeapCancel)->Arg(100)->Arg(10000)->Arg(100000);

}  // namespace
