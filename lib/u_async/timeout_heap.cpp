#define U_MODULE "timeout_heap"

#include <haldo/debug_config.h>
#include <haldo/mem.h>
#include <haldo/timeout_heap.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/open_table.h"
#include "common/u_module.h"
#include "mem/mem_internal.h"
#include "u_async/timeout_heap_internal.h"

U_ASSERT_MODULE_NAME();

namespace {

static_assert(sizeof(TimeoutEntry) == 24, "the 32-bit size limit assumes 24-byte entries");
static_assert(offsetof(TimeoutEntry, index_slot) == 20, "the index slot fills the padding");

// The array's size in bytes goes to the tracked allocator as a 32-bit number.
[[nodiscard]] bool array_bytes(size_t entries, uint32_t* bytes) {
  if (entries > UINT32_MAX / sizeof(TimeoutEntry)) return false;
  *bytes = static_cast<uint32_t>(entries * sizeof(TimeoutEntry));
  return true;
}

// ---- Index: (key, data) -> array position ---------------------------------------------
// Slots hold position + 1 (0: free); positions stay below 2^32 / 24, so they fit. Each
// entry stores its own slot, so moving an entry updates its slot with one store, without
// a lookup.

constexpr size_t kMinIndexCapacity = 16;

uint64_t pair_hash(TimeoutTime key, const void* data) {
  uint64_t x = key * 0x9E3779B97F4A7C15ull ^ uint64_t { reinterpret_cast<uintptr_t>(data) };
  x ^= x >> 33;  // the murmur3 finaliser: every input bit reaches the low bits used here
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

struct IndexTraits {
  using Slot = uint32_t;
  TimeoutEntry* heap;
  bool is_free(Slot slot) const { return slot == 0; }
  uint64_t hash(Slot slot) const {
    const TimeoutEntry& entry = heap[slot - 1];
    return pair_hash(entry.expiration, entry.data);
  }
  void moved(Slot slot, size_t to) const { heap[slot - 1].index_slot = static_cast<uint32_t>(to); }
};

using Index = haldo::OpenTable<IndexTraits>;

// Puts the entry at pos into a free slot of index (capacity slots).
void index_insert(uint32_t* index, size_t capacity, TimeoutEntry* heap, size_t pos) {
  const IndexTraits traits{heap};
  const size_t s =
      Index(index, capacity, traits).free_slot(pair_hash(heap[pos].expiration, heap[pos].data));
  index[s] = static_cast<uint32_t>(pos + 1);
  heap[pos].index_slot = static_cast<uint32_t>(s);
}

void index_erase(TimeoutHeap* h, size_t hole) {
  const IndexTraits traits{h->heap};
  Index(h->index, h->index_capacity, traits).erase(hole);
}

// The entry now at pos tells its slot where it went.
void settle(TimeoutHeap* h, size_t pos) {
  h->index[h->heap[pos].index_slot] = static_cast<uint32_t>(pos + 1);
}

// The index's arrays are the allocator's kept tables (mem_internal.h): zeroed, so every slot
// is free, and taken back at their capacity. Null when memory ran out.
uint32_t* index_allocate(size_t capacity) {
  if (capacity > SIZE_MAX / sizeof(uint32_t)) return nullptr;
  return static_cast<uint32_t*>(u_table_allocate(capacity * sizeof(uint32_t)));
}
void index_release(uint32_t* index, size_t capacity) {
  u_table_release(index, capacity * sizeof(uint32_t));
}

// An index with room for one more entry: h->index itself when it has room, a fresh table
// (not yet filled) when it must grow, or null when no memory is left.
uint32_t* index_for_one_more(const TimeoutHeap* h, size_t* capacity) {
  *capacity = haldo::open_table_capacity_for(h->index_capacity, h->size + 1, kMinIndexCapacity);
  if (*capacity == h->index_capacity) return h->index;
  return index_allocate(*capacity);
}

void rebuild_index(TimeoutHeap* h, uint32_t* fresh, size_t capacity) {
  index_release(h->index, h->index_capacity);
  h->index = fresh;
  h->index_capacity = capacity;
  for (size_t pos = 0; pos < h->size; ++pos) index_insert(fresh, capacity, h->heap, pos);
}

// ---- Array ---------------------------------------------------------------------------

size_t grown_capacity(const TimeoutHeap* h) { return h->size == 0 ? 1 : 2 * h->size; }

// The array's size in bytes after the next growth, or false when it would not fit.
[[nodiscard]] bool grown_bytes(const TimeoutHeap* h, uint32_t* bytes) {
  return array_bytes(grown_capacity(h), bytes);
}

// false: the array is untouched and the push must fail.
[[nodiscard]] bool grow(TimeoutHeap* h) {
  const size_t capacity = grown_capacity(h);
  uint32_t bytes;
  if (!grown_bytes(h, &bytes)) return false;
  auto* grown = static_cast<TimeoutEntry*>(u_realloc(h->heap, bytes));
  if (grown == nullptr) return false;
  h->heap = grown;
  h->capacity = capacity;
  return true;
}

// An entry rises only above a strictly greater key, so it never passes an equal one. The
// moving entry is held aside and written once, where it stops: the array ends as a chain of
// swaps would leave it.
void bubble_up(TimeoutHeap* h, size_t i) {
  const TimeoutEntry rising = h->heap[i];
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!(rising.expiration < h->heap[parent].expiration)) break;
    h->heap[i] = h->heap[parent];
    settle(h, i);
    i = parent;
  }
  h->heap[i] = rising;
  settle(h, i);
}

// A parent equal to a child stays; of two equal children the left one moves up.
void heapify_down(TimeoutHeap* h, size_t i) {
  const TimeoutEntry sinking = h->heap[i];
  for (;;) {
    // The grandchildren, four adjacent entries, load while the children are compared: in a
    // large heap every level is a cache miss otherwise.
    if (4 * i + 3 < h->size) __builtin_prefetch(&h->heap[4 * i + 3]);
    size_t chosen = i;
    TimeoutTime smallest = sinking.expiration;
    const size_t left = 2 * i + 1;
    const size_t right = left + 1;
    if (left < h->size && h->heap[left].expiration < smallest) {
      chosen = left;
      smallest = h->heap[left].expiration;
    }
    if (right < h->size && h->heap[right].expiration < smallest) chosen = right;
    if (chosen == i) break;
    h->heap[i] = h->heap[chosen];
    settle(h, i);
    i = chosen;
  }
  h->heap[i] = sinking;
  settle(h, i);
}

void remove_root(TimeoutHeap* h) {
  if (h->size == 0) return;
  index_erase(h, h->heap[0].index_slot);
  --h->size;
  if (h->size == 0) return;
  h->heap[0] = h->heap[h->size];
  settle(h, 0);
  heapify_down(h, 0);
}

// Discards cancelled entries at the root, releasing their data, until a live entry is at
// the root (true) or the heap is empty (false).
bool settle_root(TimeoutHeap* h) {
  while (h->size > 0) {
    if (!h->heap[0].deleted) return true;
    void* const data = h->heap[0].data;
    remove_root(h);
    if (h->free_callback != nullptr) h->free_callback(h->user_data, data);
  }
  return false;
}

}  // namespace

extern "C" TimeoutHeap* timeout_heap_create(size_t initial_capacity) noexcept {
  DEBUG_INFO(DEBUG_CATEGORY_VELT, "Creating TH1...");
  auto* h = static_cast<TimeoutHeap*>(u_malloc(sizeof(TimeoutHeap)));
  if (h == nullptr) {
    DEBUG_ERROR(DEBUG_CATEGORY_VELT, "TH0 error...");
    return nullptr;
  }
  DEBUG_INFO(DEBUG_CATEGORY_VELT, "Creating TH2...");
  uint32_t bytes;
  h->heap =
      array_bytes(initial_capacity, &bytes) ? static_cast<TimeoutEntry*>(u_malloc(bytes)) : nullptr;
  if (h->heap == nullptr) {
    DEBUG_ERROR(DEBUG_CATEGORY_VELT, "TH1 error...");
    u_free(h);
    return nullptr;
  }
  DEBUG_INFO(DEBUG_CATEGORY_VELT, "Creating TH3...");
  h->size = 0;
  h->capacity = initial_capacity;
  h->freed_count = 0;
  h->user_data = nullptr;
  h->free_callback = nullptr;
  h->index = nullptr;
  h->index_capacity = 0;
  return h;
}

extern "C" void timeout_heap_destroy(TimeoutHeap* h) noexcept {
  if (h == nullptr) return;
  if (h->free_callback != nullptr) {
    for (size_t i = 0; i < h->size; ++i) h->free_callback(h->user_data, h->heap[i].data);
  }
  index_release(h->index, h->index_capacity);
  u_free(h->heap);
  u_free(h);
}

extern "C" int timeout_heap_push(TimeoutHeap* h, TimeoutTime expiration, void* data) noexcept {
  if (h == nullptr) return -1;
  // Both tables are had before either changes, so a failure leaves the heap as it was.
  const bool array_full = h->size == h->capacity;
  uint32_t bytes;
  if (array_full && !grown_bytes(h, &bytes)) return -1;
  size_t index_capacity;
  uint32_t* const index = index_for_one_more(h, &index_capacity);
  if (index == nullptr) return -1;
  if (array_full && !grow(h)) {
    if (index != h->index) index_release(index, index_capacity);
    return -1;
  }
  if (index != h->index) rebuild_index(h, index, index_capacity);
  const size_t pos = h->size++;
  h->heap[pos] = TimeoutEntry{expiration, data, 0, 0};
  index_insert(h->index, h->index_capacity, h->heap, pos);
  bubble_up(h, pos);
  return 0;
}

extern "C" int timeout_heap_peek(TimeoutHeap* h, TimeoutEntry* out) noexcept {
  if (h == nullptr || out == nullptr || !settle_root(h)) return -1;
  *out = h->heap[0];
  return 0;
}

extern "C" int timeout_heap_pop(TimeoutHeap* h, TimeoutEntry* out) noexcept {
  if (h == nullptr || out == nullptr || !settle_root(h)) return -1;
  *out = h->heap[0];
  remove_root(h);
  return 0;
}

extern "C" int timeout_heap_cancel(TimeoutHeap* h, TimeoutTime expiration, void* data) noexcept {
  if (h == nullptr || h->size == 0 || h->index == nullptr) return -1;
  // Duplicates of the pair share one probe run: walk all of it and keep the first in array
  // order, as a scan of the array would find.
  size_t first = h->size;
  const IndexTraits traits{h->heap};
  (void)Index(h->index, h->index_capacity, traits)
      .probe(pair_hash(expiration, data), [&](size_t s) {
        const size_t pos = h->index[s] - 1;
        const TimeoutEntry& entry = h->heap[pos];
        if (entry.expiration == expiration && entry.data == data && pos < first) first = pos;
        return false;
      });
  if (first == h->size) return -1;
  h->heap[first].deleted = 1;
  return 0;
}

void timeout_heap_prefetch_slot(const TimeoutHeap* h, TimeoutTime expiration,
                                const void* data) noexcept {
  if (h == nullptr || data == nullptr || h->index == nullptr) return;
  const IndexTraits traits{h->heap};
  const size_t home = Index(h->index, h->index_capacity, traits).home(pair_hash(expiration, data));
  __builtin_prefetch(&h->index[home], 1);
}

extern "C" void timeout_heap_set_free_callback(TimeoutHeap* h, void* user_data,
                                               timeout_heap_free_callback_t callback) noexcept {
  if (h == nullptr) return;
  h->user_data = user_data;
  h->free_callback = callback;
}
