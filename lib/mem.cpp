#define U_MODULE "mem"

#include <haldo/debug_config.h>
#include <haldo/mem.h>
#include <malloc.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>  // no-ops unless the build has AddressSanitizer
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

#include "mem_internal.h"
#include "open_table.h"
#include "posix_lock.h"
#include "u_module.h"

U_ASSERT_MODULE_NAME();

namespace {

using haldo::PosixLock;

// Offsets from the block's base; the layout is drawn in mem.h.
constexpr size_t kLocationOffset = 0;
constexpr size_t kLocationSize = 120;  // 119 characters and the NUL
constexpr size_t kNextOffset = 120;
constexpr size_t kUnderflowOffset = 128;
constexpr size_t kGuardSize = 256;
constexpr size_t kPreCanaryOffset = 384;
constexpr size_t kSizeOffset = 388;
constexpr size_t kUserOffset = U_MEM_USER_OFFSET;
constexpr size_t kTrailerSize = 4 + kGuardSize;  // post canary, overflow zone
constexpr uint32_t kOverhead = U_MEM_OVERHEAD;
constexpr uint32_t kCanary = 0xDEADBEEF;
constexpr unsigned char kFill = 0xAA;

static_assert(kUnderflowOffset + kGuardSize == kPreCanaryOffset);
static_assert(kSizeOffset + 4 == kUserOffset);
static_assert(kUserOffset + kTrailerSize == kOverhead);
static_assert(kUserOffset % 16 == 8, "user pointers are 8-byte aligned");

// Fields are copied with memcpy: a block's user size sets the post canary's alignment.
template <typename T>
T load(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
template <typename T>
void store(unsigned char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}
uint32_t load_u32(const unsigned char* at) { return load<uint32_t>(at); }
unsigned char* load_next(const unsigned char* base) {
  return load<unsigned char*>(base + kNextOffset);
}
void store_next(unsigned char* base, unsigned char* next) { store(base + kNextOffset, next); }

unsigned char* user_of(unsigned char* base) { return base + kUserOffset; }

// Starts loading a line that is about to be written, in the state that lets the write
// commit at once. __builtin_prefetch(p, 1) asks for that only when the compiler may assume
// the instruction (-mprfchw); on the processors that lack it PREFETCHW decodes as a NOP.
inline void prefetch_for_write(const void* at) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(at)));
#else
  __builtin_prefetch(at, 1);
#endif
}

// An index of the live blocks beside the list: each block's base and the newer block that
// links to it (null for the head). With it a free finds its block, and unlinks it, in
// constant time, where a walk from the newest block would cost a step per newer live block
// (the event loop frees its timers oldest first). The list itself stays as drawn in mem.h.
// Every member is used under alloc_mutex.
class LiveIndex {
 public:
  struct Slot {
    unsigned char* base;   // null: free
    unsigned char* newer;  // the block whose next_ptr is base, or null for the head
  };

  // The slot of the live block at this base address, or null. Only addresses are compared:
  // a pointer that is not live is never dereferenced.
  Slot* find(uintptr_t base_address) {
    const size_t i = table().probe(hash(base_address),
                                   [&](size_t s) { return address_of(slots_[s]) == base_address; });
    return i == Table::npos ? nullptr : &slots_[i];
  }
  Slot* find(const unsigned char* base) { return find(reinterpret_cast<uintptr_t>(base)); }

  // Room for one more than live entries (the live count, which the list keeps); false: no
  // memory for the table, nothing changed.
  [[nodiscard]] bool reserve_one(size_t live) {
    const size_t grown = haldo::open_table_capacity_for(capacity_, live + 1, kMinCapacity);
    if (grown == capacity_) return true;
    // From the system allocator directly: the index grows under alloc_mutex, which the
    // kept memory's tables (u_table_allocate) take themselves.
    if (u_allocation_fails()) return false;
    auto* const fresh = static_cast<Slot*>(std::calloc(grown, sizeof(Slot)));
    if (fresh == nullptr) return false;
    Slot* const old = slots_;
    const size_t old_capacity = capacity_;
    slots_ = fresh;
    capacity_ = grown;
    hint_.slots.store(fresh, std::memory_order_relaxed);
    hint_.mask.store(grown - 1, std::memory_order_relaxed);
    for (size_t i = 0; i < old_capacity; ++i) {
      if (old[i].base != nullptr) insert(old[i].base, old[i].newer);
    }
    std::free(old);
    return true;
  }

  // After reserve_one() succeeded.
  void insert(unsigned char* base, unsigned char* newer) {
    slots_[table().free_slot(hash(reinterpret_cast<uintptr_t>(base)))] = Slot{base, newer};
  }

  size_t capacity() const { return capacity_; }

  // Starts loading the slot where the search for this base address begins, without the
  // lock: with 100 000 live blocks the table is megabytes and each lookup a cache miss
  // otherwise. A hint only: the table seen may be stale (prefetching freed memory does no
  // harm), and nothing is read.
  static void prefetch_home(uintptr_t base_address) {
    const Slot* const slots = hint_.slots.load(std::memory_order_relaxed);
    if (slots == nullptr) return;
    const size_t mask = hint_.mask.load(std::memory_order_relaxed);
    prefetch_for_write(slots + (static_cast<size_t>(hash(base_address)) & mask));
  }

  void erase(Slot* slot) { table().erase(static_cast<size_t>(slot - slots_)); }

 private:
  static constexpr size_t kMinCapacity = 64;

  struct Traits {
    using Slot = LiveIndex::Slot;
    bool is_free(const Slot& slot) const { return slot.base == nullptr; }
    uint64_t hash(const Slot& slot) const { return LiveIndex::hash(address_of(slot)); }
    void moved(const Slot&, size_t) const {}  // nothing refers to a slot's position
  };
  using Table = haldo::OpenTable<Traits>;

  static uintptr_t address_of(const Slot& slot) { return reinterpret_cast<uintptr_t>(slot.base); }
  static uint64_t hash(uintptr_t address) {  // Fibonacci hashing of the address
    return ((uint64_t{address} >> 4) * 0x9E3779B97F4A7C15ull) >> 32;
  }
  Table table() { return Table(slots_, capacity_, kTraits); }

  static constexpr Traits kTraits{};
  // slots_ and its mask, for hints: read without the lock by every thread, so on a line of
  // their own, away from what the lock holder writes.
  struct alignas(64) Hint {
    std::atomic<Slot*> slots;
    std::atomic<size_t> mask;
  };
  static inline constinit Hint hint_{nullptr, 0};
  Slot* slots_ = nullptr;
  // 0, or a power of two at least twice the live count. Both change only when the table
  // grows: every thread keeps them in its cache while the lock passes between threads.
  size_t capacity_ = 0;
};

// ---- Kept blocks: freed memory held for reuse ----------------------------------------
// Blocks of up to kLargestKeptSize user bytes come from the system allocator in size
// classes (user capacity a multiple of 16) and go back to a cache when freed, instead of
// to the system allocator: a burst of timers, or a task allocated on one thread and freed
// on another, then costs no page faults and no trip through glibc's arenas. The policy and
// its bound are described in mem.h.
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

void poison_chunk(unsigned char* base, size_t bytes) {
  ASAN_POISON_MEMORY_REGION(base + kUnderflowOffset, bytes - kUnderflowOffset);
}
void unpoison_chunk(unsigned char* base, size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(base, bytes); }
void poison_kept(unsigned char* base, size_t c) { poison_chunk(base, chunk_bytes(c)); }
void unpoison_kept(unsigned char* base, size_t c) { unpoison_chunk(base, chunk_bytes(c)); }

// Gives a chain of blocks of class c, linked through next_ptr, back to the system allocator.
void release_chain(unsigned char* head, size_t c) {
  while (head != nullptr) {
    unsigned char* const next = load_next(head);
    unpoison_kept(head, c);
    std::free(head);
    head = next;
  }
}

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
    for (int i = 0; i < count; ++i) {
      if (large[i]) {
        unpoison_chunk(batches[i], large_chunk_bytes(classes[i]));
        std::free(batches[i]);
      } else {
        release_chain(batches[i], classes[i]);
      }
    }
  }
};

// Locked operations of this thread until it next reads the clock: counted per thread, so
// that no shared line is written for it.
constinit thread_local unsigned t_ops_until_clock = 1;

// Set by tests: release periods end only through u_end_keep_period, never by the clock.
std::atomic<bool> periods_by_hand{false};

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

constinit Core core;
pthread_mutex_t& alloc_mutex = core.alloc_mutex;
LiveIndex& live_index = core.live_index;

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

constinit Pool pool;

// A kept chunk of large class k, unpoisoned, or null when the pool has none.
unsigned char* take_large(size_t k) {
  unsigned char* chunk;
  {
    PosixLock hold(&alloc_mutex);
    chunk = pool.pop_large(k);
  }
  if (chunk != nullptr) unpoison_chunk(chunk, large_chunk_bytes(k));
  return chunk;
}

// Keeps a chunk of large class k, or gives it to the system allocator when the pool is at
// its bound. Poisoned before it is pushed: once in the pool another thread may take it.
void keep_large(unsigned char* chunk, size_t k) {
  poison_chunk(chunk, large_chunk_bytes(k));
  bool taken;
  {
    Released released;
    PosixLock hold(&alloc_mutex);
    taken = pool.push_large(chunk, k);
    pool.after_operation(&released);
  }
  if (!taken) {
    unpoison_chunk(chunk, large_chunk_bytes(k));
    std::free(chunk);
  }
}

// A chain of kept blocks of one class.
struct Magazine {
  unsigned char* head;
  size_t length;
};
// A thread's own kept blocks. Trivially destructible, so that it stays readable for the
// whole life of the thread; the thread-exit hook empties it into the pool.
struct ThreadCache {
  Magazine loaded[kClasses];
  Magazine previous[kClasses];
  size_t bytes;  // chunks held here
  bool hooked;   // the thread-exit hook is registered for this thread
  bool closed;   // emptied at thread exit: blocks go straight to the system allocator
};

constinit thread_local ThreadCache t_cache{};

pthread_key_t exit_key;
pthread_once_t exit_key_once = PTHREAD_ONCE_INIT;

// Gives a whole magazine to the pool; with the lock already held when locked. false: the
// pool is full, the magazine is left as it was for the caller to release.
bool pool_takes(Magazine* m, size_t c) {
  if (pool.small_bound.bytes + m->length * chunk_bytes(c) > pool.limit()) return false;
  pool.push(m->head, m->length, c);
  t_cache.bytes -= m->length * chunk_bytes(c);
  *m = Magazine{};
  return true;
}

void release_magazine(Magazine* m, size_t c) {
  release_chain(m->head, c);
  t_cache.bytes -= m->length * chunk_bytes(c);
  *m = Magazine{};
}

void give_to_pool(Magazine* m, size_t c) {
  if (m->length == 0) return;
  bool taken;
  {
    PosixLock hold(&alloc_mutex);
    taken = pool_takes(m, c);
  }
  if (!taken) release_magazine(m, c);
}

// At a thread's exit (the key's destructor), and for the thread that ends the process (at
// exit): the thread's kept blocks go to the pool, where they stay reachable from the
// allocator's globals, and its later frees go to the system allocator. At exit the lock is
// only tried: a process forked while another thread held it must still end.
void empty_thread_cache(bool at_exit) {
  ThreadCache& t = t_cache;
  if (at_exit) {
    if (pthread_mutex_trylock(&alloc_mutex) != 0) return;
  } else {
    pthread_mutex_lock(&alloc_mutex);
  }
  for (size_t c = 0; c < kClasses; ++c) {
    if (t.loaded[c].length != 0) (void)pool_takes(&t.loaded[c], c);
    if (t.previous[c].length != 0) (void)pool_takes(&t.previous[c], c);
  }
  pthread_mutex_unlock(&alloc_mutex);
  for (size_t c = 0; c < kClasses; ++c) {  // what the full pool refused
    release_magazine(&t.loaded[c], c);
    release_magazine(&t.previous[c], c);
  }
  t.closed = true;
}

// Makes sure the thread's kept blocks go to the pool when it ends; before its cache holds
// its first block.
void hook_thread_exit(ThreadCache& t) {
  if (t.hooked) return;
  t.hooked = true;
  pthread_once(&exit_key_once, [] {
    (void)pthread_key_create(&exit_key, [](void*) { empty_thread_cache(false); });
    (void)std::atexit([] { empty_thread_cache(true); });
  });
  (void)pthread_setspecific(exit_key, &t);  // any non-null value: the hook then runs
}

// A kept block in a thread's chain holds, besides next_ptr, the addresses of the blocks two
// to kAheadDistance places further down (null past the end), in the header's first bytes
// (after the batch fields): a chain changes only at its head, so they stay right for as
// long as the block is in it, and a new head copies them from the old one, which it has
// just touched.
constexpr size_t kAheadDistance = 4;
constexpr size_t kAheadOffset = kBatchLengthOffset + sizeof(size_t);
static_assert(kAheadOffset + (kAheadDistance - 1) * sizeof(void*) <= kLocationSize);

unsigned char* ahead_at(const unsigned char* base, size_t distance) {  // 2 .. kAheadDistance
  return load<unsigned char*>(base + kAheadOffset + (distance - 2) * sizeof(void*));
}
unsigned char* ahead_of(const unsigned char* base) { return ahead_at(base, kAheadDistance); }

void link_kept(unsigned char* base, unsigned char* next) {
  store_next(base, next);
  for (size_t d = 2; d <= kAheadDistance; ++d) {
    unsigned char* const further = next == nullptr ? nullptr
                                   : d == 2        ? load_next(next)
                                                   : ahead_at(next, d - 1);
    store(base + kAheadOffset + (d - 2) * sizeof(void*), further);
  }
}

void prefetch_kept(const unsigned char* base, size_t c) {
  for (size_t at = 0; at < chunk_bytes(c); at += 64) prefetch_for_write(base + at);
  LiveIndex::prefetch_home(reinterpret_cast<uintptr_t>(base));
}

// A kept block of class c for an allocation, unpoisoned, or null when none is kept here
// or in the pool.
unsigned char* take_kept(size_t c) {
  ThreadCache& t = t_cache;
  Magazine& loaded = t.loaded[c];
  bool just_loaded = false;
  if (loaded.length == 0) {
    if (t.previous[c].length != 0) {
      loaded = t.previous[c];
      t.previous[c] = Magazine{};
    } else {
      if (t.closed) return nullptr;
      hook_thread_exit(t);
      {
        PosixLock hold(&alloc_mutex);
        loaded.head = pool.pop(c, &loaded.length);
      }
      if (loaded.head == nullptr) return nullptr;
      t.bytes += loaded.length * chunk_bytes(c);
    }
    just_loaded = true;
  }
  unsigned char* const base = loaded.head;
  loaded.head = load_next(base);
  --loaded.length;
  // After a burst the kept blocks are out of the caches, and the chain gives each block's
  // address only in the block before it: the block kAheadDistance further down starts
  // loading now, with its slot in the live index, so that it is there when its turn comes
  // (hints only; a kept block's memory is ours to touch). A chain just taken up has had
  // none of its first blocks loaded yet.
  if (just_loaded) {  // from this block's own header: no walk down the chain
    if (loaded.head != nullptr) prefetch_kept(loaded.head, c);
    for (size_t d = 2; d < kAheadDistance; ++d) {
      if (unsigned char* const near = ahead_at(base, d)) prefetch_kept(near, c);
    }
  }
  if (unsigned char* const far = ahead_of(base)) prefetch_kept(far, c);
  // Near the chain's end the next one is made ready behind it, in two steps so that nothing
  // waits for memory when it takes over: eight blocks before the end a batch comes from the
  // pool (when none is waiting) and its first block starts loading; four before, that
  // block's header gives the three after it, which start loading too.
  Magazine& waiting = t.previous[c];
  if (loaded.length == 2 * kAheadDistance && waiting.length == 0 && !t.closed) {
    {
      PosixLock hold(&alloc_mutex);
      waiting.head = pool.pop(c, &waiting.length);
    }
    if (waiting.head != nullptr) {
      t.bytes += waiting.length * chunk_bytes(c);
      prefetch_kept(waiting.head, c);
    }
  } else if (loaded.length == kAheadDistance && waiting.head != nullptr) {
    if (unsigned char* const second = load_next(waiting.head)) prefetch_kept(second, c);
    for (size_t d = 2; d < kAheadDistance; ++d) {
      if (unsigned char* const near = ahead_at(waiting.head, d)) prefetch_kept(near, c);
    }
  }
  t.bytes -= chunk_bytes(c);
  unpoison_kept(base, c);
  return base;
}

// Keeps a checked block of class c for reuse, or gives it to the system allocator.
void keep(unsigned char* base, size_t c) {
  ThreadCache& t = t_cache;
  if (t.closed) {
    std::free(base);
    return;
  }
  hook_thread_exit(t);
  Magazine& loaded = t.loaded[c];
  if (loaded.length == batch_blocks(c)) {
    give_to_pool(&t.previous[c], c);
    t.previous[c] = loaded;
    loaded = Magazine{};
  }
  link_kept(base, loaded.head);
  loaded.head = base;
  ++loaded.length;
  t.bytes += chunk_bytes(c);
  poison_kept(base, c);
}

// Countdown of u_fail_allocation_after: -1 disarmed, n: allocations to let pass first.
std::atomic<long> fail_countdown{-1};

uintptr_t base_address_of(const void* user) {  // address arithmetic only, nothing is read
  return reinterpret_cast<uintptr_t>(user) - kUserOffset;
}

[[noreturn]] void die_bad_free(const void* ptr, const char* location) {
  std::printf("%s: u_free: Attempt to free unallocated or already freed pointer %p\n", location,
              ptr);
  std::fflush(stdout);
  std::exit(1);
}

void hex_dump(const unsigned char* mem, size_t len) {
  for (size_t row = 0; row < len; row += 16) {
    std::printf("%08zx: ", row);
    for (size_t i = row; i < row + 16; ++i) {
      if (i < len) {
        std::printf("%02x ", mem[i]);
      } else {
        std::printf("   ");
      }
    }
    std::printf("  ");
    for (size_t i = row; i < row + 16; ++i) {
      if (i < len) {
        std::putchar(mem[i] >= 32 && mem[i] <= 126 ? mem[i] : '.');
      } else {
        std::putchar(' ');
      }
    }
    std::putchar('\n');
  }
}

// Every fault line goes to standard output and, when the filter passes, to the logger,
// in the name of u_check whichever helper found it.
#define U_CHECK_FAULT(...)                                                                  \
  do {                                                                                      \
    std::printf(__VA_ARGS__);                                                               \
    if (debug_should_output(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_MEMORY))                      \
      debug_output(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_MEMORY, "u_check", U_MODULE, __LINE__, \
                   __VA_ARGS__);                                                            \
  } while (0)

bool check_zone(const unsigned char* zone, const char* text, const char* location, const void* ptr,
                const char* name) {
  static constexpr auto kIntactZone = [] {
    std::array<unsigned char, kGuardSize> fill{};
    fill.fill(kFill);
    return fill;
  }();
  if (std::memcmp(zone, kIntactZone.data(), kGuardSize) == 0) return true;  // the usual case
  bool intact = true;
  for (size_t i = 0; i < kGuardSize; ++i) {
    if (zone[i] == kFill) continue;
    U_CHECK_FAULT("%s: %s: %s prefix corrupted at %p, byte %zu (expected 0x%02X, got 0x%02X)\n",
                  location, text, name, ptr, i, kFill, zone[i]);
    intact = false;
  }
  return intact;
}

bool check_canary(const unsigned char* at, const char* text, const char* location, const void* ptr,
                  const char* name) {
  const uint32_t found = load_u32(at);
  if (found == kCanary) return true;
  U_CHECK_FAULT("%s: %s: %s canary corrupted at %p (expected 0x%X, got 0x%X)\n", location, text,
                name, ptr, kCanary, found);
  return false;
}

}  // namespace

namespace {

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
  KeepBound& bound() const { return small ? pool.small_bound : pool.large_bound; }
  unsigned char* take() const { return small ? take_kept(c) : take_large(c); }
  void keep(unsigned char* base) const {
    if (small) {
      ::keep(base, c);
    } else {
      keep_large(base, c);
    }
  }
};

}  // namespace

extern "C" void* u_malloc_impl(uint32_t size, const char* location) noexcept {
  if (size > UINT32_MAX - kOverhead) return nullptr;
  const uint32_t total = size + kOverhead;
  if (u_allocation_fails()) return nullptr;  // a kept block counts as an allocation too
  const BlockClass kind(size);
  unsigned char* base = kind.take();
  if (base == nullptr) {
    base = static_cast<unsigned char*>(std::malloc(kind.chunk));
    if (base == nullptr) return nullptr;
  }
  LiveIndex::prefetch_home(reinterpret_cast<uintptr_t>(base));  // loads during the fill
  std::memset(base, kFill, total);
  if (location == nullptr) location = "";
  const size_t kept = strnlen(location, kLocationSize - 1);
  std::memcpy(base + kLocationOffset, location, kept);
  base[kLocationOffset + kept] = '\0';
  store<uint32_t>(base + kPreCanaryOffset, kCanary);
  store<uint32_t>(base + kSizeOffset, size);
  store<uint32_t>(base + kUserOffset + size, kCanary);
  {
    Released released;  // declared before the lock: released after the unlock
    PosixLock hold(&alloc_mutex);
    if (live_index.reserve_one(core.allocated_count)) {
      live_index.insert(base, nullptr);
      if (core.allocated_head != nullptr) live_index.find(core.allocated_head)->newer = base;
      store_next(base, core.allocated_head);
      core.allocated_head = base;
      ++core.allocated_count;
      kind.bound().add_live(kind.chunk);
      pool.after_operation(&released);
      return user_of(base);
    }
  }
  kind.keep(base);
  return nullptr;
}

extern "C" void* u_calloc_impl(uint32_t nmemb, uint32_t size, const char* location) noexcept {
  const uint64_t bytes = uint64_t{nmemb} * size;
  if (bytes > UINT32_MAX) return nullptr;
  void* user = u_malloc_impl(static_cast<uint32_t>(bytes), location);
  if (user != nullptr) std::memset(user, 0, bytes);
  return user;
}

extern "C" char* u_strdup_impl(const char* s, const char* location) noexcept {
  if (s == nullptr) return nullptr;
  const size_t length = std::strlen(s);
  if (length >= UINT32_MAX) return nullptr;
  auto* copy = static_cast<char*>(u_malloc_impl(static_cast<uint32_t>(length + 1), location));
  if (copy != nullptr) std::memcpy(copy, s, length + 1);
  return copy;
}

extern "C" void u_free_impl(void* ptr, const char* location) noexcept {
  if (ptr == nullptr) return;
  // A block freed long after its allocation is out of the caches: let it load while the
  // index is searched (a hint only; nothing is read before the block is known to be live).
  u_prefetch_block(ptr);
  LiveIndex::prefetch_home(base_address_of(ptr));
  unsigned char* base;
  {
    Released released;
    PosixLock hold(&alloc_mutex);
    LiveIndex::Slot* const slot = live_index.find(base_address_of(ptr));
    base = slot != nullptr ? slot->base : nullptr;
    if (base != nullptr) {
      unsigned char* const newer = slot->newer;
      unsigned char* const older = load_next(base);
      if (newer == nullptr) {
        core.allocated_head = older;
      } else {
        store_next(newer, older);
      }
      if (older != nullptr) live_index.find(older)->newer = newer;
      live_index.erase(slot);
      --core.allocated_count;
      // The size is not checked yet; a damaged one ends the process in the check below,
      // and until then it only moves the pool's bounds, which the floor keeps above 0.
      const BlockClass kind(load_u32(base + kSizeOffset));
      kind.bound().remove_live(kind.chunk);
      pool.after_operation(&released);
    }
  }
  if (base == nullptr) die_bad_free(ptr, location);
  u_check(ptr, "u_free", location);
  BlockClass(load_u32(base + kSizeOffset)).keep(base);
}

void* u_table_allocate(size_t bytes) noexcept {
  if (u_allocation_fails()) return nullptr;
  if (bytes < kSmallestKeptTable) return std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (bytes > UINT32_MAX) return nullptr;
  const size_t k = large_class_of(bytes);
  unsigned char* table = take_large(k);
  if (table == nullptr) {
    table = static_cast<unsigned char*>(std::calloc(large_chunk_bytes(k), 1));
    if (table == nullptr) return nullptr;
  } else {
    std::memset(table, 0, bytes);  // only what the caller asked for: the rest stays unused
  }
  Released released;
  PosixLock hold(&alloc_mutex);
  pool.large_bound.add_live(large_chunk_bytes(k));
  pool.after_operation(&released);
  return table;
}

void u_table_release(void* table, size_t bytes) noexcept {
  if (table == nullptr) return;
  if (bytes < kSmallestKeptTable) {
    std::free(table);
    return;
  }
  const size_t k = large_class_of(bytes);
  {
    PosixLock hold(&alloc_mutex);
    pool.large_bound.remove_live(large_chunk_bytes(k));
  }
  keep_large(static_cast<unsigned char*>(table), k);
}

void u_fail_allocation_after(long n) noexcept {
  fail_countdown.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

bool u_allocation_fails() noexcept {
  long left = fail_countdown.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (fail_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
      return left == 0;  // the armed one fails; the countdown is then -1, disarmed
  }
  return false;
}

void u_prefetch_block(const void* ptr) noexcept {
  const auto start = reinterpret_cast<uintptr_t>(ptr) - kUserOffset;
  for (uintptr_t at = start; at < start + kOverhead + 64; at += 64)
    __builtin_prefetch(reinterpret_cast<const void*>(at));
  // A free writes the line of next_ptr (the unlink of the next newer block, the batch link
  // when the block is kept) and the block's slot in the live index.
  prefetch_for_write(reinterpret_cast<const void*>(start + kNextOffset));
  LiveIndex::prefetch_home(start);
}

const void* u_block_after_next_hint(uint32_t size) noexcept {
  if (!keepable(size)) return nullptr;
  const ThreadCache& t = t_cache;
  const size_t c = class_of(size);
  const unsigned char* const next = t.loaded[c].head;
  if (next == nullptr) return nullptr;
  // The chain's second block; the first one's header is ours to read while it is kept.
  const unsigned char* const after = load_next(next);
  return after != nullptr ? after + kUserOffset : nullptr;
}

bool u_copy_if_live(const void* ptr, size_t offset, void* out, size_t length) noexcept {
  if (ptr == nullptr || offset > UINT32_MAX || length > UINT32_MAX - offset) return false;
  PosixLock hold(&alloc_mutex);
  const LiveIndex::Slot* const slot = live_index.find(base_address_of(ptr));
  if (slot == nullptr || load_u32(slot->base + kSizeOffset) < offset + length) return false;
  std::memcpy(out, static_cast<const unsigned char*>(ptr) + offset, length);
  return true;
}

extern "C" void* u_realloc_impl(void* ptr, uint32_t size, const char* location) noexcept {
  if (ptr == nullptr) return u_malloc_impl(size, location);
  if (size == 0) {
    u_free_impl(ptr, location);
    return nullptr;
  }
  unsigned char* base;
  {
    PosixLock hold(&alloc_mutex);
    LiveIndex::Slot* const slot = live_index.find(base_address_of(ptr));
    base = slot != nullptr ? slot->base : nullptr;
  }
  if (base == nullptr) die_bad_free(ptr, location);
  u_check(ptr, "u_realloc", location);
  const uint32_t old_size = load_u32(base + kSizeOffset);
  void* moved = u_malloc_impl(size, location);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, ptr, old_size < size ? old_size : size);
  u_free_impl(ptr, location);
  return moved;
}

extern "C" void u_check(void* ptr, const char* text, const char* location) noexcept {
  if (ptr == nullptr) return;
  unsigned char* const base = static_cast<unsigned char*>(ptr) - kUserOffset;
  const uint32_t size = load_u32(base + kSizeOffset);
  // The size field is not guarded itself. A damaged one must not send the trailing checks
  // outside the block, so it is trusted only while the block it describes fits in what the
  // system allocator gave (exactly the requested bytes under the sanitizers).
  const size_t usable = malloc_usable_size(base);
  const bool size_fits = size_t{size} + kOverhead <= usable;

  bool intact = check_zone(base + kUnderflowOffset, text, location, ptr, "underflow");
  intact = check_canary(base + kPreCanaryOffset, text, location, ptr, "underflow") && intact;
  if (size_fits) {
    unsigned char* const trailer = base + kUserOffset + size;
    intact = check_zone(trailer + 4, text, location, ptr, "overflow") && intact;
    intact = check_canary(trailer, text, location, ptr, "overflow") && intact;
  } else {
    U_CHECK_FAULT(
        "%s: %s: size field corrupted at %p (size %u does not fit the block's %zu bytes)\n",
        location, text, ptr, size, usable);
    intact = false;
  }
  if (intact) return;

  std::printf("%s: %s: Allocated at: %.*s\n", location, text, static_cast<int>(kLocationSize - 1),
              reinterpret_cast<const char*>(base + kLocationOffset));
  std::printf("%s: %s: Memory block size (user): %u bytes, total allocated: %u bytes\n", location,
              text, size, size + kOverhead);
  std::printf("%s: %s: Full memory dump at base %p:\n", location, text, static_cast<void*>(base));
  hex_dump(base, size_fits ? size_t{size} + kOverhead : usable);
  std::fflush(stdout);
  std::exit(1);
}

extern "C" void u_report_unfreed_blocks(void) noexcept {
  size_t count;
  unsigned char* head;
  {
    PosixLock hold(&alloc_mutex);
    count = core.allocated_count;
    head = core.allocated_head;
  }
  if (count == 0) {
    std::printf("No unfreed memory blocks.\n");
    return;
  }
  std::printf("Unfreed memory blocks: %zu\n", count);
  for (unsigned char* base = head; base != nullptr; base = load_next(base)) {
    u_check(user_of(base), "unfreed_check", "u_report_unfreed_blocks");
    std::printf(" - Allocated at: %.*s, size: %u bytes\n", static_cast<int>(kLocationSize - 1),
                reinterpret_cast<const char*>(base + kLocationOffset),
                load_u32(base + kSizeOffset));
  }
}

extern "C" size_t u_allocated_blocks(void) noexcept {
  PosixLock hold(&alloc_mutex);
  return core.allocated_count;
}

UKeptMemory u_kept_memory() noexcept {
  UKeptMemory kept{};
  kept.thread_bytes = t_cache.bytes;
  PosixLock hold(&alloc_mutex);
  kept.shared_bytes = pool.small_bound.bytes;
  kept.shared_limit = pool.limit();
  kept.live_bytes = pool.small_bound.live_bytes;
  kept.large_bytes = pool.large_bound.bytes;
  kept.large_limit = pool.large_bound.limit();
  kept.large_live_bytes = pool.large_bound.live_bytes;
  return kept;
}

void u_keep_periods_by_hand(bool by_hand) noexcept {
  periods_by_hand.store(by_hand, std::memory_order_relaxed);
}

void u_end_keep_period() noexcept {
  PosixLock hold(&alloc_mutex);
  // As the clock would, one period after the current one began.
  pool.end_period(pool.period_start_ns + kPeriodNs);
}

size_t u_live_index_capacity() noexcept {
  PosixLock hold(&alloc_mutex);
  return live_index.capacity();
}
