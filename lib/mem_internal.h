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

// Asks the processor to start loading the block that ptr would be the user pointer of, its
// header and guard zones with the first 64 bytes of its user area, ahead of a free that
// will check them. Only a hint: nothing is read, so any pointer may be given. Any thread.
void u_prefetch_block(const void* ptr) noexcept;

#endif  // HALDO_MEM_INTERNAL_H
