/* timeout_heap: a binary min-heap of (deadline, data) entries with lazy cancellation, the
 * store under the event loop's timers.
 *
 * Cancelling only marks an entry; it stays in the array until it reaches the root, where
 * peek or pop discard it and hand its data to the release function the owner installed.
 * The heap never dereferences data. It owns its record and its array (tracked allocator);
 * the data pointers are the caller's, handed back in exactly one way: popped live, released
 * through free_callback after a cancel, or released at destroy.
 *
 * Ties: an entry never rises above an equal key, and of two equal children the left one
 * moves up. Keys compare as unsigned 64-bit numbers.
 *
 * Cancel finds its entry through an index beside the array: a hash table from (key, data) to
 * array positions that every move of an entry keeps current, so a cancel costs expected
 * constant time whatever the number of entries. The index is the heap's own bookkeeping and
 * comes from the system allocator; it costs 4 bytes per slot, 2 to 4 slots per entry at
 * the largest size the heap reached (it grows with the array and never shrinks).
 * A NULL heap (or NULL out) is refused with -1 or ignored.
 * Threads: none; a heap is used by one thread at a time. */
#ifndef HALDO_TIMEOUT_HEAP_H
#define HALDO_TIMEOUT_HEAP_H

#include <haldo/u_common.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t TimeoutTime; /* the event loop gives monotonic-clock milliseconds */

typedef struct {
  TimeoutTime expiration; /* the key; the smallest is at the root */
  void* data;             /* the owner's pointer, never dereferenced */
  int deleted;            /* 1 once cancelled */
  uint32_t index_slot;    /* the heap's own: the entry's slot in its index; meaningless outside */
} TimeoutEntry;

typedef void (*timeout_heap_free_callback_t)(void* user_data, void* data);

typedef struct {
  TimeoutEntry* heap; /* entries 0 .. size - 1 are in use */
  size_t size;        /* entries in use, cancelled ones included */
  size_t capacity;    /* entries the array can hold; capacity * 24 fits in 32 bits */
  size_t freed_count; /* 0 from create on; no operation of this heap changes it */
  void* user_data;    /* first argument of free_callback */
  timeout_heap_free_callback_t free_callback; /* may be NULL: discarded data are dropped */
  /* The index: index_capacity slots (0, or a power of two at least twice size), each 0 when
   * free or an array position + 1. Every entry has exactly one slot, reached from the home
   * slot of its (key, data) by linear probing without crossing a free slot. */
  uint32_t* index;
  size_t index_capacity;
} TimeoutHeap;

/* An empty heap with room for initial_capacity entries, or NULL. */
U_API TimeoutHeap* timeout_heap_create(size_t initial_capacity) U_NOEXCEPT;

/* Releases the data of every entry left, in array order, through free_callback, then the
 * array and the record. NULL is ignored. */
U_API void timeout_heap_destroy(TimeoutHeap* h) U_NOEXCEPT;

/* Inserts a live entry: 0, or -1 when the array or its index could not grow (the heap is
 * unchanged and the caller still owns data). */
U_API int timeout_heap_push(TimeoutHeap* h, TimeoutTime expiration, void* data) U_NOEXCEPT;

/* Copies the earliest live entry to *out: 0, or -1 when no live entry is left. Cancelled
 * entries met at the root are discarded on the way (their data go to free_callback). */
U_API int timeout_heap_peek(TimeoutHeap* h, TimeoutEntry* out) U_NOEXCEPT;

/* As peek, and removes the entry; its data now belong to the caller. */
U_API int timeout_heap_pop(TimeoutHeap* h, TimeoutEntry* out) U_NOEXCEPT;

/* Marks the first entry in array order whose key and data both match: 0, or -1 when none
 * does. An entry already cancelled matches again; one already discarded no longer does.
 * Nothing moves. Expected constant time: only the entries that share the home slot's probe
 * run are compared, duplicates of the pair among them. */
U_API int timeout_heap_cancel(TimeoutHeap* h, TimeoutTime expiration, void* data) U_NOEXCEPT;

/* Installs the release function for discarded data. NULL h is ignored. */
U_API void timeout_heap_set_free_callback(TimeoutHeap* h, void* user_data,
                                          timeout_heap_free_callback_t callback) U_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* HALDO_TIMEOUT_HEAP_H */
