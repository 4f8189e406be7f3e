// Internal to the library (never installed): questions other modules may ask the tracked
// allocator about its blocks.
#ifndef HALDO_MEM_INTERNAL_H
#define HALDO_MEM_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

// Copies bytes [offset, offset + length) of the user area at ptr into out and returns true,
// when ptr is the user pointer of a live block at least offset + length bytes long;
// otherwise returns false and reads nothing. The address is looked up before anything is
// read, so any pointer may be asked about, and the copy is made under the allocator's lock,
// so a block freed by another thread at the same time is never read. Any thread.
bool u_copy_if_live(const void* ptr, size_t offset, void* out, size_t length) noexcept;

// Asks the processor to start loading the block that ptr would be the user pointer of, its
// header and guard zones with the first 64 bytes of its user area, and its slot in the
// allocator's index of live blocks, ahead of a free that will check and unlink it. Only a
// hint: nothing is read, so any pointer may be given. Any thread.
void u_prefetch_block(const void* ptr) noexcept;

// The user pointer that the allocation after the next one of size bytes on this thread will
// most likely return (from the thread's kept blocks of that class), or NULL when none is
// known; for a caller that starts loading what that block will be stored into. Only a hint:
// the pointer is no block of the caller's, and nothing may be read through it. This thread.
const void* u_block_after_next_hint(uint32_t size) noexcept;

// Failure injection for the library's own tests. u_fail_allocation_after(n) makes the n-th
// allocation from now fail (0: the next one), once; a negative n disarms it. Allocations are
// u_malloc_impl and everything built on it, and the bookkeeping tables the library takes
// from the system allocator (the allocator's and the heap's indexes), each of which asks
// u_allocation_fails() first. Any thread; a test arms it around the one call it walks.
void u_fail_allocation_after(long n) noexcept;

// True when the armed countdown says this allocation must fail (the caller then fails as if
// the system allocator had returned NULL). One relaxed atomic load when disarmed.
bool u_allocation_fails() noexcept;

// What the allocator keeps for reuse at this moment (the policy is described in mem.h):
// for the small classes, bytes in the shared pool and its bound now, bytes in the calling
// thread's own cache, and the bytes of live blocks of those classes (each counted at its
// class's chunk size, as kept memory is); for the large classes, the same without a
// thread's cache (live tables from u_table_allocate count as live memory there). Any thread.
struct UKeptMemory {
  size_t shared_bytes;
  size_t shared_limit;
  size_t thread_bytes;
  size_t live_bytes;
  size_t large_bytes;
  size_t large_limit;
  size_t large_live_bytes;
};
UKeptMemory u_kept_memory() noexcept;

// Zeroed memory of at least bytes for the library's own bookkeeping tables (the heap's
// cancel index): not a tracked block (no guards, not live, not in the report), but taken
// from and given back to the allocator's kept memory of the large classes like one, so a
// table that a destroyed loop left serves the next loop's growth without fresh pages.
// Tables below 1 KiB come from the system allocator directly. NULL when memory ran out
// (or the failure-injection hook says so). u_table_release takes the same bytes that
// u_table_allocate was given; NULL is ignored. Any thread; never under the allocator's lock.
void* u_table_allocate(size_t bytes) noexcept;
void u_table_release(void* table, size_t bytes) noexcept;

// Ends the current release period at once, as the clock does a second after it began; for
// the tests of the release policy. Any thread.
void u_end_keep_period() noexcept;

// true: release periods end only through u_end_keep_period, so that a test that runs slowly
// (a loaded machine, a sanitizer) sees the same bound as a fast one; false: by the clock,
// as in a program. Any thread.
void u_keep_periods_by_hand(bool by_hand) noexcept;

// Slots in the live-block index now (0 or a power of two; it grows when a new block would
// fill it past half, and never shrinks); for tests that walk the index's growth. Any thread.
size_t u_live_index_capacity() noexcept;

#endif  // HALDO_MEM_INTERNAL_H
