// Internal to the allocator: the tracked block's layout (drawn in mem.h) and the byte access
// that its parts share: the guards and reports (mem.cpp), the live index (mem_live_index.h)
// and the kept-memory cache (mem_kept.cpp).
#ifndef HALDO_MEM_BLOCK_H
#define HALDO_MEM_BLOCK_H

#include <haldo/mem.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace haldo::mem {

// Offsets from the block's base.
constexpr size_t kLocationOffset = 0;
constexpr size_t kLocationSize = 120;  // 119 characters and the NUL
constexpr size_t kNextOffset = 120;
constexpr size_t kUnderflowOffset = 128;
constexpr size_t kGuardSize = 256;
constexpr size_t kPreCanaryOffset = 384;
constexpr size_t kSizeOffset = 388;
constexpr size_t kUserOffset = U_MEM_USER_OFFSET;
constexpr size_t kTrailerSize = 4 + kGuardSize;  // post canary, overflow zone
constexpr uint32_t kOverhead = U_MEM_OVERHEAD;
constexpr uint32_t kCanary = 0xDEADBEEF;
constexpr unsigned char kFill = 0xAA;

static_assert(kUnderflowOffset + kGuardSize == kPreCanaryOffset);
static_assert(kSizeOffset + 4 == kUserOffset);
static_assert(kUserOffset + kTrailerSize == kOverhead);
static_assert(kUserOffset % 16 == 8, "user pointers are 8-byte aligned");

// Fields are copied with memcpy: a block's user size sets the post canary's alignment.
template <typename T>
T load(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
template <typename T>
void store(unsigned char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}
inline uint32_t load_u32(const unsigned char* at) { return load<uint32_t>(at); }
inline unsigned char* load_next(const unsigned char* base) {
  return load<unsigned char*>(base + kNextOffset);
}
inline void store_next(unsigned char* base, unsigned char* next) {
  store(base + kNextOffset, next);
}

inline unsigned char* user_of(unsigned char* base) { return base + kUserOffset; }
inline uintptr_t base_address_of(const void* user) {  // address arithmetic only, nothing is read
  return reinterpret_cast<uintptr_t>(user) - kUserOffset;
}

// Starts loading a line that is about to be written, in the state that lets the write
// commit at once. __builtin_prefetch(p, 1) asks for that only when the compiler may assume
// the instruction (-mprfchw); on the processors that lack it PREFETCHW decodes as a NOP.
inline void prefetch_for_write(const void* at) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(at)));
#else
  __builtin_prefetch(at, 1);
#endif
}

}  // namespace haldo::mem

#endif  // HALDO_MEM_BLOCK_H
