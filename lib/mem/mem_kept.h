// Internal to the allocator: the kept-memory cache, freed blocks held for reuse, as the
// allocator's core (mem.cpp) sees it: the size classes, what bounds the kept memory, and the
// calls that take a kept block for an allocation and keep a freed one (mem_kept.cpp). The
// policy a program may rely on is in docs/mem.md.
#ifndef HALDO_MEM_KEPT_H
#define HALDO_MEM_KEPT_H

#include <cstddef>
#include <cstdint>

#include "mem/mem_block.h"

namespace haldo::mem {

// Blocks of up to kLargestKeptSize user bytes come from the system allocator in size
// classes (user capacity a multiple of 16) and go back to a cache when freed, instead of
// to the system allocator: a burst of timers, or a task allocated on one thread and freed
// on another, then costs no page faults and no trip through glibc's arenas. How much is kept
// and for how long is docs/mem.md's; this is how.
//
// Each thread keeps, per class, two magazines: chains of at most batch_blocks(c) blocks
// linked through next_ptr, taken from and given to without a lock. When both are full a
// free passes one to the shared pool; when both are empty an allocation takes a batch from
// it. The pool is a stack of batches per class under alloc_mutex; a batch's first block
// holds the next batch and the batch's length in its first 16 bytes.
//
// Larger blocks (the loop's heap array, the registry's record blocks, the control server's
// buffers) and the library's large bookkeeping tables (u_table_allocate) are kept too, in
// large classes of chunk sizes (four per power of two from 2 KiB), one chunk at a time on a
// stack per class in the pool, never in a thread's cache: they are rare, and each already
// takes the lock. A loop made after another one was destroyed grows its arrays into the
// chunks the first one left, without fresh pages from the kernel.
//
// A kept block is no block at all to the rest of the allocator: it is not in the live list
// or its index, so freeing it again is the bad free it always was. In the AddressSanitizer
// build everything of it from the underflow zone on is poisoned, so a use after free of
// its user bytes is reported there as well.

constexpr uint32_t kClassStep = 16;
constexpr uint32_t kLargestKeptSize = 1024;
constexpr size_t kClasses = kLargestKeptSize / kClassStep + 1;  // user capacity 0, 16 .. 1024
constexpr size_t kMagazineBytes = 16 * 1024;
constexpr size_t kKeepFloorBytes = 1024 * 1024;
constexpr uint64_t kPeriodNs = 1000000000;  // one release period
constexpr unsigned kOpsPerClockRead = 256;  // locked operations between two clock readings
constexpr int kBatchesReleasedPerCall = 4;
constexpr size_t kBatchNextOffset = 0;
constexpr size_t kBatchLengthOffset = 8;
static_assert(kBatchLengthOffset + sizeof(size_t) <= kNextOffset, "batch fields before next_ptr");
static_assert(kNextOffset + sizeof(void*) == kUnderflowOffset, "unpoisoned header ends here");

constexpr bool keepable(uint32_t size) { return size <= kLargestKeptSize; }
constexpr size_t class_of(uint32_t size) { return (size + kClassStep - 1) / kClassStep; }
constexpr size_t chunk_bytes(size_t c) { return c * kClassStep + kOverhead; }
constexpr size_t batch_blocks(size_t c) {
  return chunk_bytes(c) >= kMagazineBytes ? 1 : kMagazineBytes / chunk_bytes(c);
}

// Large classes: chunks of 2^e + q * 2^(e-2) bytes (q = 0..3) from 2 KiB up to 4 GiB, so a
// chunk is at most a third larger than what it holds. Only the bytes a block or a table
// uses are ever written, so the rest of a chunk takes no memory until a larger user of its
// class comes along.
constexpr unsigned kLargeFirstExponent = 11;  // 2 KiB
constexpr size_t kLargeClasses = (32 - kLargeFirstExponent) * 4 + 1;
constexpr size_t large_chunk_bytes(size_t k) {
  const size_t power = size_t{1} << (kLargeFirstExponent + k / 4);
  return power + (k % 4) * (power / 4);
}
constexpr size_t large_class_of(size_t bytes) {  // the smallest class whose chunk holds bytes
  if (bytes <= large_chunk_bytes(0)) return 0;
  const unsigned e = 63u - static_cast<unsigned>(__builtin_clzll(bytes - 1));  // 2^e < bytes
  const size_t power = size_t{1} << e;
  const size_t q = (bytes - power + power / 4 - 1) / (power / 4);  // 1 .. 4
  return (e - kLargeFirstExponent) * 4 + q;
}
static_assert(large_chunk_bytes(0) > chunk_bytes(kClasses - 1), "large classes start above");
static_assert(large_class_of(2049) == 1 && large_chunk_bytes(1) == 2560);
static_assert(large_class_of(4096) == 4 && large_chunk_bytes(4) == 4096);
static_assert(large_class_of(4097) == 5 && large_class_of(UINT32_MAX) == kLargeClasses - 1);
static_assert(large_chunk_bytes(kLargeClasses - 1) >= UINT32_MAX);
// The bookkeeping tables smaller than this come from the system allocator directly.
constexpr size_t kSmallestKeptTable = large_chunk_bytes(0) / 2;

// What bounds one kind of kept memory: the peak of live memory in its classes over the
// current and the previous release period, times a factor, and never below the floor.
struct KeepBound {
  size_t live_bytes = 0;     // chunks of live blocks (and tables) of these classes
  size_t factor;             // 1 for the small classes, 2 for the large ones (mem.h)
  size_t bytes = 0;          // kept
  size_t period_peak = 0;    // the most live_bytes reached in this period
  size_t previous_peak = 0;  // ... and in the one before

  explicit constexpr KeepBound(size_t f) : factor(f) {}
  size_t limit() const {
    const size_t peak = factor * (period_peak > previous_peak ? period_peak : previous_peak);
    return peak > kKeepFloorBytes ? peak : kKeepFloorBytes;
  }
  void end_period(bool idle) {
    // A period with no locked operation at all leaves nothing to remember.
    previous_peak = idle ? live_bytes : period_peak;
    period_peak = live_bytes;
  }
  void note_peak() {
    if (live_bytes > period_peak) period_peak = live_bytes;
  }
  void add_live(size_t chunk) { live_bytes += chunk; }
  void remove_live(size_t chunk) { live_bytes -= chunk < live_bytes ? chunk : live_bytes; }
};

// Batches (small classes) and chunks (large) taken out of the pool under the lock,
// released after it: the system allocator's work stays outside the critical section.
struct Released {
  // Made on every locked operation: only count is set (zeroing the arrays, a rep stos,
  // cost a free a quarter of its time). Entries below count are the only ones read.
  static constexpr int kMost = 2 * kBatchesReleasedPerCall;
  unsigned char* batches[kMost];
  size_t classes[kMost];
  bool large[kMost];
  int count = 0;
  ~Released() {
    if (count != 0) release();
  }
  void release();
};

// Small classes: a kept block of class c, unpoisoned, or null; keep_kept keeps a checked
// block or gives it to the system allocator.
unsigned char* take_kept(size_t c);
void keep_kept(unsigned char* base, size_t c);
// Large classes: the same, one chunk at a time, in the pool only.
unsigned char* take_large(size_t k);
void keep_large(unsigned char* chunk, size_t k);

// Where a block of a given user size lives while kept: a small class (in the threads'
// caches and the pool's batches) or a large one (the pool's chunks).
struct BlockClass {
  bool small;
  size_t c;  // the small or the large class
  size_t chunk;

  explicit BlockClass(uint32_t size)
      : small(keepable(size)),
        c(small ? class_of(size) : large_class_of(size_t{size} + kOverhead)),
        chunk(small ? chunk_bytes(c) : large_chunk_bytes(c)) {}
  KeepBound& bound() const;  // mem_core.h
  // A kept block of this class for an allocation (unpoisoned), or null when none is kept.
  unsigned char* take() const { return small ? take_kept(c) : take_large(c); }
  // Keeps a checked block of this class, or gives it to the system allocator.
  void keep(unsigned char* base) const {
    if (small) {
      keep_kept(base, c);
    } else {
      keep_large(base, c);
    }
  }
};

}  // namespace haldo::mem

#endif  // HALDO_MEM_KEPT_H
