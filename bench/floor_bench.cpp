// What the tracked allocator's contract costs by itself on this machine: the floor under a
// timer set and a cross-thread post, without the allocator's own bookkeeping.
//   BM_FloorSet/N   per timer: one wall-clock read, a 692-byte block filled with 0xAA and
//                   its location, size and canaries written, a mutex locked and unlocked,
//                   the block's address put into an open-addressing index, and a push onto
//                   the timeout heap. N blocks are cycled through, so the memory touched is
//                   that of N timer nodes; between rounds the index and the heap are emptied.
//   BM_FloorSetPrefetched/N  the same, with what the allocator and the loop do to hide the
//                   memory's latency when N timers no longer fit in the caches: the block
//                   four timers ahead and its index slot start loading (for writing), and so
//                   does the heap index slot of the timer two ahead. What is left at 100 000
//                   is the memory's throughput: 692 bytes written per timer.
//   BM_FloorPost    per task: a 676-byte guarded block filled on a second thread, handed to
//                   this thread in batches of 50 through a lock-free ring, its guards and
//                   canaries checked here and the batch handed back for the next fill. No
//                   lock and no wakeup (a thread that finds nothing to do yields): only the
//                   fill, the check and the blocks crossing between the cores.
// Run: build/release/bench/floor_bench
#include <benchmark/benchmark.h>
#include <haldo/timeout_heap.h>
#include <pthread.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/open_table.h"
#include "u_async/timeout_heap_internal.h"

namespace {

constexpr size_t kOverhead = 652;
constexpr size_t kUserOffset = 392;
constexpr uint32_t kCanary = 0xDEADBEEF;

// A block as the allocator lays it out: fill, location text, canaries and size.
void fill_block(unsigned char* base, uint32_t size) {
  std::memset(base, 0xAA, size + kOverhead);
  std::memcpy(base, "floor_bench:1", 14);
  std::memcpy(base + 384, &kCanary, 4);
  std::memcpy(base + 388, &size, 4);
  std::memcpy(base + kUserOffset + size, &kCanary, 4);
}

// The check a free makes: both 256-byte zones and both canaries.
bool block_intact(const unsigned char* base, uint32_t size) {
  static unsigned char intact[256];
  static const bool ready = (std::memset(intact, 0xAA, sizeof intact), true);
  (void)ready;
  uint32_t pre;
  uint32_t post;
  std::memcpy(&pre, base + 384, 4);
  std::memcpy(&post, base + kUserOffset + size, 4);
  return std::memcmp(base + 128, intact, 256) == 0 &&
         std::memcmp(base + kUserOffset + size + 4, intact, 256) == 0 && pre == kCanary &&
         post == kCanary;
}

struct AddressTraits {
  using Slot = uintptr_t;
  bool is_free(Slot slot) const { return slot == 0; }
  uint64_t hash(Slot slot) const { return ((uint64_t{slot} >> 4) * 0x9E3779B97F4A7C15ull) >> 32; }
  void moved(Slot, size_t) const {}
};

template <bool prefetched>
void floor_set(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  constexpr uint32_t kNodeSize = 40;  // a timer node: 692 bytes with the guards
  constexpr size_t kAhead = 4;
  std::vector<unsigned char*> blocks(n);
  for (auto& b : blocks) b = static_cast<unsigned char*>(std::malloc(kNodeSize + kOverhead));
  const size_t capacity = haldo::open_table_capacity_for(0, n, 64);
  std::vector<uintptr_t> slots(capacity, 0);
  const AddressTraits traits;
  haldo::OpenTable<AddressTraits> index(slots.data(), capacity, traits);
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  TimeoutHeap* heap = timeout_heap_create(16);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      timeval now;
      gettimeofday(&now, nullptr);
      const uint64_t deadline_ms =
          static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
      unsigned char* const base = blocks[i];
      if (prefetched && i + kAhead < n) {
        const unsigned char* const ahead = blocks[i + kAhead];
        for (size_t at = 0; at < kNodeSize + kOverhead; at += 64) __builtin_prefetch(ahead + at, 1);
        const auto address = reinterpret_cast<uintptr_t>(ahead);
        __builtin_prefetch(&slots[index.home(traits.hash(address))], 1);
      }
      fill_block(base, kNodeSize);
      pthread_mutex_lock(&mutex);
      const auto address = reinterpret_cast<uintptr_t>(base);
      slots[index.free_slot(traits.hash(address))] = address;
      pthread_mutex_unlock(&mutex);
      timeout_heap_push(heap, deadline_ms, base + kUserOffset);
      if (prefetched && i + 2 < n)
        timeout_heap_prefetch_slot(heap, deadline_ms, blocks[i + 2] + kUserOffset);
    }
    state.PauseTiming();
    TimeoutEntry entry;
    while (timeout_heap_pop(heap, &entry) == 0) {
    }
    std::fill(slots.begin(), slots.end(), 0);
    state.ResumeTiming();
  }
  timeout_heap_destroy(heap);
  for (auto* b : blocks) std::free(b);
  state.SetItemsProcessed(static_cast<int64_t>(n) * state.iterations());
}

void BM_FloorSet(benchmark::State& state) { floor_set<false>(state); }
void BM_FloorSetPrefetched(benchmark::State& state) { floor_set<true>(state); }

// A single-producer single-consumer ring of batch pointers: the cheapest way to move blocks
// between two threads, a batch at a time as the loop takes its queue, so that what remains
// is the fill, the check and the blocks' cache lines crossing between the cores.
class Ring {
 public:
  bool put(unsigned char** batch) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == kSize) return false;
    items_[tail % kSize] = batch;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  unsigned char** take() {
    const size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return nullptr;
    unsigned char** const batch = items_[head % kSize];
    head_.store(head + 1, std::memory_order_release);
    return batch;
  }

 private:
  static constexpr size_t kSize = 64;
  unsigned char** items_[kSize] = {};
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

// Waits for a batch; a thread that finds none yields, since on a loaded machine the other
// thread may be off its core.
unsigned char** take_waiting(Ring* ring) {
  for (;;) {
    if (unsigned char** batch = ring->take()) return batch;
    std::this_thread::yield();
  }
}

void BM_FloorPost(benchmark::State& state) {
  constexpr uint32_t kTaskSize = 24;  // a posted task: 676 bytes with the guards
  constexpr int64_t kTasks = 100000;
  constexpr size_t kBatch = 50;    // kTasks is a whole number of batches
  constexpr size_t kBatches = 16;  // in flight at most; the reader hands them back
  std::vector<unsigned char*> all(kBatch * kBatches);
  for (auto& b : all) b = static_cast<unsigned char*>(std::malloc(kTaskSize + kOverhead));
  bool intact = true;
  for (auto _ : state) {
    Ring to_reader;
    Ring to_writer;
    for (size_t i = 0; i < kBatches; ++i) (void)to_writer.put(&all[i * kBatch]);
    std::thread writer([&] {
      for (int64_t made = 0; made < kTasks; made += kBatch) {
        unsigned char** const batch = take_waiting(&to_writer);
        for (size_t i = 0; i < kBatch; ++i) fill_block(batch[i], kTaskSize);
        (void)to_reader.put(batch);  // never full: there are as many slots as batches
      }
    });
    for (int64_t checked = 0; checked < kTasks; checked += kBatch) {
      unsigned char** const batch = take_waiting(&to_reader);
      for (size_t i = 0; i < kBatch; ++i) intact &= block_intact(batch[i], kTaskSize);
      (void)to_writer.put(batch);
    }
    writer.join();
  }
  if (!intact) state.SkipWithError("a block arrived damaged");
  for (auto* b : all) std::free(b);
  state.SetItemsProcessed(kTasks * state.iterations());
}

BENCHMARK(BM_FloorSet)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorSetPrefetched)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorPost)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
