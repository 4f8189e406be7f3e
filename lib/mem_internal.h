// Internal to the library (never installed): questions other modules may ask the tracked
// allocator about its blocks.
#ifndef HALDO_MEM_INTERNAL_H
#define HALDO_MEM_INTERNAL_H

#include <stddef.h>

// Copies bytes [offset, offset + length) of the user area at ptr into out and returns true,
// when ptr is the user pointer of a live block at least offset + length bytes long;
// otherwise returns false and reads nothing. The address is looked up before anything is
// read, so any pointer may be asked about, and the copy is made under the allocator's lock,
// so a block freed by another thread at the same time is never read. Any thread.
bool u_copy_if_live(const void* ptr, size_t offset, void* out, size_t length) noexcept;

#endif  // HALDO_MEM_INTERNAL_H
