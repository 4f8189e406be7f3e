// Internal to the library (never installed): what the event loop asks of the timeout heap
// beyond its public functions.
#ifndef HALDO_TIMEOUT_HEAP_INTERNAL_H
#define HALDO_TIMEOUT_HEAP_INTERNAL_H

#include <haldo/timeout_heap.h>

// Starts loading the slot of the cancel index where a push of (expiration, data) would
// begin its search, ahead of that push. Only a hint: nothing is read or changed, so any
// pointer may be given; a null heap or data, or a heap without an index, is ignored.
void timeout_heap_prefetch_slot(const TimeoutHeap* h, TimeoutTime expiration,
                                const void* data) noexcept;

#endif  // HALDO_TIMEOUT_HEAP_INTERNAL_H
