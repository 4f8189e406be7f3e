#define U_MODULE "mem"

// The kept-memory cache: the threads' magazines, the shared pool of batches and large chunks,
// and the release of what passes the bound (mem_kept.h says how).
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>  // no-ops unless the build has AddressSanitizer
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

#include "common/posix_lock.h"
#include "common/u_module.h"
#include "mem/mem_core.h"
#include "mem/mem_internal.h"

U_ASSERT_MODULE_PART();

namespace haldo::mem {
namespace {

using haldo::PosixLock;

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

}  // namespace

constinit thread_local unsigned t_ops_until_clock = 1;
std::atomic<bool> periods_by_hand{false};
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

namespace {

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

}  // namespace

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
void keep_kept(unsigned char* base, size_t c) {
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

void Released::release() {
  for (int i = 0; i < count; ++i) {
    if (large[i]) {
      unpoison_chunk(batches[i], large_chunk_bytes(classes[i]));
      std::free(batches[i]);
    } else {
      release_chain(batches[i], classes[i]);
    }
  }
}

}  // namespace haldo::mem

using namespace haldo::mem;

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
