/* lagbox_heap: the emulator's own timeout heap, a binary min-heap of (deadline, data)
 * entries with lazy cancellation, under the timers of the select loop (lagbox_loop.h).
 *
 * Cancelling only marks an entry; it stays in the array until it reaches the root, where
 * peek or pop discard it: its data go to free_callback, or to plain free() when no callback
 * is installed, and freed_count grows by one. destroy releases the array and the record
 * only; the data of entries still present are the owner's to release first.
 *
 * Ties: an entry never rises above an equal key, and of two equal children the left one
 * moves up. Keys compare as unsigned 64-bit numbers. Memory: plain malloc/realloc/free.
 * Threads: none; a heap is used by one thread at a time. */
#ifndef LAGBOX_HEAP_H
#define LAGBOX_HEAP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define LB_NOEXCEPT noexcept
#define LB_NORETURN [[noreturn]]
extern "C" {
#else
#define LB_NOEXCEPT
#define LB_NORETURN _Noreturn
#endif

typedef uint64_t TimeoutTime; /* milliseconds of the loop's clock (monotonic) */

typedef struct {
  TimeoutTime expiration; /* the key; the smallest is at the root */
  void* data;             /* the owner's pointer (a timeout_node in the loop) */
  int deleted;            /* 1 once cancelled */
} TimeoutEntry;

typedef void (*timeout_heap_free_callback_t)(void* user_data, void* data);

typedef struct {
  TimeoutEntry* heap; /* entries 0 .. size - 1 are in use */
  size_t size;        /* entries in use, cancelled ones included */
  size_t capacity;    /* entries the array can hold */
  size_t freed_count; /* cancelled entries discarded by peek and pop over the heap's life */
  void* user_data;    /* first argument of free_callback */
  timeout_heap_free_callback_t free_callback; /* NULL: discarded data go to free() */
} TimeoutHeap;

/* An empty heap with room for initial_capacity entries, or NULL when memory ran out. */
TimeoutHeap* timeout_heap_create(size_t initial_capacity) LB_NOEXCEPT;

/* Frees the array and the record; the data of remaining entries are not released.
 * NULL is ignored. */
void timeout_heap_destroy(TimeoutHeap* h) LB_NOEXCEPT;

/* Inserts a live entry: 0, or -1 for a NULL h or when the array could not grow (heap
 * unchanged, the caller still owns data). */
int timeout_heap_push(TimeoutHeap* h, TimeoutTime expiration, void* data) LB_NOEXCEPT;

/* Copies the earliest live entry to *out: 0, or -1 once the heap is empty. Cancelled
 * entries met at the root are discarded, released and counted on the way. h is never NULL. */
int timeout_heap_peek(TimeoutHeap* h, TimeoutEntry* out) LB_NOEXCEPT;

/* As peek, and removes the live entry; its data now belong to the caller. */
int timeout_heap_pop(TimeoutHeap* h, TimeoutEntry* out) LB_NOEXCEPT;

/* Marks the first entry in array order whose key and data both match: 0, or -1 for a NULL
 * h or when none does. An entry already cancelled matches again. Linear scan; nothing moves. */
int timeout_heap_cancel(TimeoutHeap* h, TimeoutTime expiration, void* data) LB_NOEXCEPT;

/* Installs the release function for discarded data. NULL h is ignored. */
void timeout_heap_set_free_callback(TimeoutHeap* h, void* user_data,
                                    timeout_heap_free_callback_t callback) LB_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LAGBOX_HEAP_H */
