// The emulator's timeout heap: one growable array, sift up on push, sift down from the
// root on removal, cancellation by marking.
#include "lagbox_heap.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Keeps timeouts in a binary min-heap ordered by expiration, so the earliest is at index 0. Push
// appends an entry and sifts it up. Cancel only marks an entry, which keeps its slot until it
// reaches the root. Peek and pop first go through settle_root, which drops marked roots and
// releases their data; a live entry's data is never released here.
static_assert(sizeof(TimeoutEntry) == 24, "entries are three words");

namespace {

void swap_entries(TimeoutHeap* h, size_t a, size_t b) {
  const TimeoutEntry t = h->heap[a];
  h->heap[a] = h->heap[b];
  h->heap[b] = t;
}

void bubble_up(TimeoutHeap* h, size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    // Equal expirations stop the climb, but entries with the same expiration still have no
    // guaranteed pop order.
    if (!(h->heap[i].expiration < h->heap[parent].expiration)) break;
    swap_entries(h, i, parent);
    i = parent;
  }
}

void heapify_down(TimeoutHeap* h, size_t i) {
  for (;;) {
    size_t taken = i;
    const size_t left = 2 * i + 1;
    const size_t right = 2 * i + 2;
    if (left < h->size && h->heap[left].expiration < h->heap[taken].expiration) taken = left;
    // Comparing with taken, not i, picks the smaller child: for parent 9, left 5 and right 3, the
    // 3 moves up.
    if (right < h->size && h->heap[right].expiration < h->heap[taken].expiration) taken = right;
    if (taken == i) return;
    swap_entries(h, i, taken);
    i = taken;
  }
}

void remove_root(TimeoutHeap* h) {
  if (h->size == 0) return;
  --h->size;
  h->heap[0] = h->heap[h->size];
  if (h->size > 0) heapify_down(h, 0);
}

[[nodiscard]] bool grow(TimeoutHeap* h) {  // false: array untouched
  // Doubling zero would stay zero, so an empty array starts at one slot, then 2, 4, 8.
  const size_t wanted = h->capacity == 0 ? 1 : h->capacity * 2;
  if (wanted < h->capacity || wanted > SIZE_MAX / sizeof(TimeoutEntry)) return false;
  void* bigger = realloc(h->heap, wanted * sizeof(TimeoutEntry));
  if (bigger == nullptr) return false;
  h->heap = static_cast<TimeoutEntry*>(bigger);
  h->capacity = wanted;
  return true;
}

// Discards cancelled roots until a live one is at index 0; false once the heap is empty.
bool settle_root(TimeoutHeap* h) {
  while (h->size > 0) {
    if (!h->heap[0].deleted) return true;
    // Saved first because remove_root overwrites slot 0; the entry is out of the heap before its
    // data is released.
    void* data = h->heap[0].data;
    remove_root(h);
    if (h->free_callback != nullptr) {
      h->free_callback(h->user_data, data);
    } else {
      free(data);
    }
    ++h->freed_count;
  }
  return false;
}

}  // namespace

extern "C" TimeoutHeap* timeout_heap_create(size_t initial_capacity) noexcept {
  if (initial_capacity > SIZE_MAX / sizeof(TimeoutEntry)) return nullptr;
  auto* h = static_cast<TimeoutHeap*>(malloc(sizeof(TimeoutHeap)));
  if (h == nullptr) return nullptr;
  // malloc(0) may give NULL; that is an empty array, not a failure.
  h->heap = static_cast<TimeoutEntry*>(malloc(initial_capacity * sizeof(TimeoutEntry)));
  if (h->heap == nullptr && initial_capacity > 0) {
    free(h);
    return nullptr;
  }
  h->size = 0;
  // With capacity 0 the first push calls grow, where realloc of NULL acts as malloc.
  h->capacity = h->heap == nullptr ? 0 : initial_capacity;
  h->freed_count = 0;
  h->user_data = nullptr;
  h->free_callback = nullptr;
  return h;
}

// Frees the array only: data of entries still queued, marked or not, is neither freed nor passed
// to the callback.
extern "C" void timeout_heap_destroy(TimeoutHeap* h) noexcept {
  if (h == nullptr) return;
  free(h->heap);
  free(h);
}

extern "C" int timeout_heap_push(TimeoutHeap* h, TimeoutTime expiration, void* data) noexcept {
  if (h == nullptr) return -1;
  if (h->size == h->capacity && !grow(h)) return -1;
  h->heap[h->size] = TimeoutEntry{expiration, data, 0};
  ++h->size;
  bubble_up(h, h->size - 1);
  return 0;
}

// Can shrink the heap and run the free callback, since marked roots are discarded first.
extern "C" int timeout_heap_peek(TimeoutHeap* h, TimeoutEntry* out) noexcept {
  if (!settle_root(h)) return -1;
  *out = h->heap[0];
  return 0;
}

extern "C" int timeout_heap_pop(TimeoutHeap* h, TimeoutEntry* out) noexcept {
  if (!settle_root(h)) return -1;
  *out = h->heap[0];
  remove_root(h);
  return 0;
}

extern "C" int timeout_heap_cancel(TimeoutHeap* h, TimeoutTime expiration, void* data) noexcept {
  if (h == nullptr) return -1;
  for (size_t i = 0; i < h->size; ++i) {
    if (h->heap[i].expiration == expiration && h->heap[i].data == data) {
      // The expiration stays unchanged, so the heap order holds without sifting.
      h->heap[i].deleted = 1;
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
