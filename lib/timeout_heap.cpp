// Keeps timer entries in a binary min-heap stored in one array, so the earliest expiration is at
// index 0. A push appends and sifts up; a pop takes the root, moves the last entry there and sifts
// down. Cancelling only marks an entry, and peek and pop first discard marked entries that have
// reached the root, so even a peek can shrink the heap and run the free callback. Nothing here
// takes a lock, so calls on one heap must not overlap.
#define U_MODULE "timeout_heap"

#include "timeout_heap.h"

#include <cstdint>
#include <utility>

#include "mem.h"
#include "u_module.h"

U_ASSERT_MODULE_NAME();

namespace {

static_assert(sizeof(TimeoutEntry) == 24, "the 32-bit size limit assumes 24-byte entries");

// The array's size in bytes goes to the tracked allocator as a 32-bit number.
[[nodiscard]] bool array_bytes(size_t entries, uint32_t* bytes) {
  // Dividing first keeps the product from overflowing: at most 178956970 entries pass, which is
  // 4294967280 bytes.
  if (entries > UINT32_MAX / sizeof(TimeoutEntry)) return false;
  *bytes = static_cast<uint32_t>(entries * sizeof(TimeoutEntry));
  return true;
}

// false: the array is untouched and the push must fail.
[[nodiscard]] bool grow(TimeoutHeap* h) {
  // Push calls this only when size equals capacity, so 16 entries grow to 32 (768 bytes), and an
  // empty heap of capacity 0 gets one slot.
  const size_t capacity = h->size == 0 ? 1 : 2 * h->size;
  uint32_t bytes;
  if (!array_bytes(capacity, &bytes)) return false;
  auto* grown = static_cast<TimeoutEntry*>(u_realloc(h->heap, bytes));
  if (grown == nullptr) return false;
  h->heap = grown;
  h->capacity = capacity;
  return true;
}

// An entry rises only above a strictly greater key, so it never passes an equal one.
void bubble_up(TimeoutHeap* h, size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!(h->heap[i].expiration < h->heap[parent].expiration)) break;
    std::swap(h->heap[i], h->heap[parent]);
    i = parent;
  }
}

// A parent equal to a child stays; of two equal children the left one moves up.
void heapify_down(TimeoutHeap* h, size_t i) {
  for (;;) {
    size_t chosen = i;
    const size_t left = 2 * i + 1;
    const size_t right = left + 1;
    if (left < h->size && h->heap[left].expiration < h->heap[chosen].expiration) chosen = left;
    // Compared with the winner so far, not the parent: for parent 9 and children 5 and 3, left is
    // chosen first, then right replaces it.
    if (right < h->size && h->heap[right].expiration < h->heap[chosen].expiration) chosen = right;
    if (chosen == i) return;
    std::swap(h->heap[i], h->heap[chosen]);
    i = chosen;
  }
}

void remove_root(TimeoutHeap* h) {
  if (h->size == 0) return;
  --h->size;
  // The size is already lowered, so this index is the old last entry; with a single entry it
  // copies onto itself.
  h->heap[0] = h->heap[h->size];
  if (h->size > 0) heapify_down(h, 0);
}

// Discards cancelled entries at the root, releasing their data, until a live entry is at
// the root (true) or the heap is empty (false).
bool settle_root(TimeoutHeap* h) {
  while (h->size > 0) {
    if (!h->heap[0].deleted) return true;
    // Saved first because remove_root overwrites the root; the callback then runs with the entry
    // already out of the heap.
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
  return h;
}

extern "C" void timeout_heap_destroy(TimeoutHeap* h) noexcept {
  if (h == nullptr) return;
  if (h->free_callback != nullptr) {
    // Cancelled entries still in the array are released here too, in array order rather than by
    // expiration.
    for (size_t i = 0; i < h->size; ++i) h->free_callback(h->user_data, h->heap[i].data);
  }
  u_free(h->heap);
  u_free(h);
}

extern "C" int timeout_heap_push(TimeoutHeap* h, TimeoutTime expiration, void* data) noexcept {
  if (h == nullptr) return -1;
  // On failure nothing was stored, so data stays with the caller.
  if (h->size == h->capacity && !grow(h)) return -1;
  h->heap[h->size] = TimeoutEntry{expiration, data, 0};
  ++h->size;
  bubble_up(h, h->size - 1);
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
  // The caller now holds the entry's data; the free callback is not run for it.
  remove_root(h);
  return 0;
}

extern "C" int timeout_heap_cancel(TimeoutHeap* h, TimeoutTime expiration, void* data) noexcept {
  if (h == nullptr) return -1;
  for (size_t i = 0; i < h->size; ++i) {
    TimeoutEntry& entry = h->heap[i];
    if (entry.expiration == expiration && entry.data == data) {
      // The key and position stay as they are, so the heap order holds without sifting.
      entry.deleted = 1;
      return 0;
    }
  }
  return -1;
}

extern "C" void timeout_heap_set_free_callback(TimeoutHeap* h, void* user_data,
                                               timeout_heap_free_callback_t callback) noexcept {
  if (h == nullptr) return;
  h->user_data = user_data;
  h->free_callback = callback;
}
