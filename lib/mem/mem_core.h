// Internal to the allocator: its shared state under its one lock, which the guards and
// reports (mem.cpp) and the kept-memory cache (mem_kept.cpp) both work on: the lines every
// locked operation touches (the lock, the live list, the index, the bounds) and the kept
// memory's shared pool.
#ifndef HALDO_MEM_CORE_H
#define HALDO_MEM_CORE_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "mem/mem_kept.h"
#include "mem/mem_live_index.h"

namespace haldo::mem {

// What a locked operation reads and writes on every call, laid out for a poster and the
// loop on two cores, where each critical section starts by pulling from the other core
// whatever the other one last wrote: all that every operation writes (the lock, the list's
// head and count, the small classes' live bytes) is on one cache line, and the next line
// holds what is only read in a steady state (the index's table and mask, the bounds), which
// both cores keep. Spread over five lines shared with colder data, a section used to wait
// for each of them in turn.
struct alignas(64) Core {
  // Adaptive: a thread that finds it held spins briefly before it sleeps. The critical
  // sections are a few dozen instructions, so with a poster and the loop on two cores most
  // waits end within the spin and the futex calls of a sleeping wait are saved.
  pthread_mutex_t alloc_mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
  // The live list, newest first, linked through each block's next_ptr.
  unsigned char* allocated_head = nullptr;
  size_t allocated_count = 0;
  KeepBound small_bound{1};  // its live_bytes ends the first line
  LiveIndex live_index;
  KeepBound large_bound{2};
};
static_assert(offsetof(Core, small_bound) + sizeof(size_t) == 64, "written fields: one line");
static_assert(offsetof(Core, large_bound) + sizeof(KeepBound) <= 192);

extern constinit Core core;  // mem.cpp
inline pthread_mutex_t& alloc_mutex = core.alloc_mutex;
inline LiveIndex& live_index = core.live_index;

// Locked operations of this thread until it next reads the clock: counted per thread, so
// that no shared line is written for it.
extern constinit thread_local unsigned t_ops_until_clock;

// Set by tests: release periods end only through u_end_keep_period, never by the clock.
extern std::atomic<bool> periods_by_hand;

// The shared pool and what bounds it; every member is used under alloc_mutex.
struct Pool {
  unsigned char* batches[kClasses] = {};
  unsigned char* large[kLargeClasses] = {};  // chunks linked through their first 8 bytes
  KeepBound& small_bound = core.small_bound;
  KeepBound& large_bound = core.large_bound;
  uint64_t period_start_ns = 0;
  size_t next_release_class = 0;  // where the search for a batch to release goes on
  size_t next_release_large = 0;  // ... and for a large chunk

  size_t limit() const { return small_bound.limit(); }

  void push(unsigned char* head, size_t length, size_t c) {
    store(head + kBatchNextOffset, batches[c]);
    store(head + kBatchLengthOffset, length);
    batches[c] = head;
    small_bound.bytes += length * chunk_bytes(c);
  }
  unsigned char* pop(size_t c, size_t* length) {
    unsigned char* const head = batches[c];
    if (head == nullptr) return nullptr;
    batches[c] = load<unsigned char*>(head + kBatchNextOffset);
    *length = load<size_t>(head + kBatchLengthOffset);
    small_bound.bytes -= *length * chunk_bytes(c);
    return head;
  }

  // false: the chunk would pass the bound; the caller gives it back.
  bool push_large(unsigned char* chunk, size_t k) {
    if (large_bound.bytes + large_chunk_bytes(k) > large_bound.limit()) return false;
    store(chunk + kBatchNextOffset, large[k]);
    large[k] = chunk;
    large_bound.bytes += large_chunk_bytes(k);
    return true;
  }
  unsigned char* pop_large(size_t k) {
    unsigned char* const chunk = large[k];
    if (chunk == nullptr) return nullptr;
    large[k] = load<unsigned char*>(chunk + kBatchNextOffset);
    large_bound.bytes -= large_chunk_bytes(k);
    return chunk;
  }

  void end_period(uint64_t now_ns) {
    const bool idle = now_ns - period_start_ns >= 2 * kPeriodNs;
    small_bound.end_period(idle);
    large_bound.end_period(idle);
    period_start_ns = now_ns;
  }

  // Bookkeeping of every locked operation: the peaks, the period's end, and the release of
  // batches and chunks while the pool holds more than a bound.
  void after_operation(Released* released) {
    small_bound.note_peak();
    large_bound.note_peak();
    // The countdown restarts also while periods end by hand: left at 0 it would wrap, and
    // the clock would not be read again for four billion operations once the hand lets go.
    if (--t_ops_until_clock == 0) {
      t_ops_until_clock = kOpsPerClockRead;
      if (!periods_by_hand.load(std::memory_order_relaxed)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        const uint64_t now_ns =
            static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
        if (period_start_ns == 0) period_start_ns = now_ns;
        if (now_ns - period_start_ns >= kPeriodNs) end_period(now_ns);
      }
    }
    for (int budget = kBatchesReleasedPerCall;
         small_bound.bytes > small_bound.limit() && budget > 0; --budget) {
      while (batches[next_release_class] == nullptr)
        next_release_class = (next_release_class + 1) % kClasses;
      size_t length = 0;
      released->classes[released->count] = next_release_class;
      released->large[released->count] = false;
      released->batches[released->count++] = pop(next_release_class, &length);
    }
    for (int budget = kBatchesReleasedPerCall;
         large_bound.bytes > large_bound.limit() && budget > 0; --budget) {
      while (large[next_release_large] == nullptr)
        next_release_large = (next_release_large + 1) % kLargeClasses;
      released->classes[released->count] = next_release_large;
      released->large[released->count] = true;
      released->batches[released->count++] = pop_large(next_release_large);
    }
  }
};

extern constinit Pool pool;  // mem_kept.cpp

// The kept blocks' side of one locked operation (mem.cpp's allocations and frees): inline, as
// it runs under the lock on every call.
inline void after_locked_operation(Released* released) { pool.after_operation(released); }

inline KeepBound& BlockClass::bound() const { return small ? core.small_bound : core.large_bound; }

}  // namespace haldo::mem

#endif  // HALDO_MEM_CORE_H
