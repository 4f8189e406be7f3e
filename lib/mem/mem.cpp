#define U_MODULE "mem"

// The tracked allocator's guards and reports: every block's guard zones and canaries, the
// live list and its index, the checks, the fault and unfreed-block reports. Freed blocks go to
// the kept-memory cache (mem_kept.cpp); both work under the one lock of mem_core.h.
#include <haldo/debug_config.h>
#include <haldo/mem.h>
#include <malloc.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/posix_lock.h"
#include "common/u_module.h"
#include "mem/mem_core.h"
#include "mem/mem_internal.h"

U_ASSERT_MODULE_NAME();

namespace haldo::mem {

constinit Core core;

}  // namespace haldo::mem

using namespace haldo::mem;

namespace {

using haldo::PosixLock;

// Countdown of u_fail_allocation_after: -1 disarmed, n: allocations to let pass first.
std::atomic<long> fail_countdown{-1};

[[noreturn]] void die_bad_free(const void* ptr, const char* location) {
  std::printf("%s: u_free: Attempt to free unallocated or already freed pointer %p\n", location,
              ptr);
  std::fflush(stdout);
  std::exit(1);
}

void hex_dump(const unsigned char* mem, size_t len) {
  for (size_t row = 0; row < len; row += 16) {
    std::printf("%08zx: ", row);
    for (size_t i = row; i < row + 16; ++i) {
      if (i < len) {
        std::printf("%02x ", mem[i]);
      } else {
        std::printf("   ");
      }
    }
    std::printf("  ");
    for (size_t i = row; i < row + 16; ++i) {
      if (i < len) {
        std::putchar(mem[i] >= 32 && mem[i] <= 126 ? mem[i] : '.');
      } else {
        std::putchar(' ');
      }
    }
    std::putchar('\n');
  }
}

// Every fault line goes to standard output and, when the filter passes, to the logger,
// in the name of u_check whichever helper found it.
#define U_CHECK_FAULT(...)                                                                  \
  do {                                                                                      \
    std::printf(__VA_ARGS__);                                                               \
    if (debug_should_output(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_MEMORY))                      \
      debug_output(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_MEMORY, "u_check", U_MODULE, __LINE__, \
                   __VA_ARGS__);                                                            \
  } while (0)

bool check_zone(const unsigned char* zone, const char* text, const char* location, const void* ptr,
                const char* name) {
  static constexpr auto kIntactZone = [] {
    std::array<unsigned char, kGuardSize> fill{};
    fill.fill(kFill);
    return fill;
  }();
  if (std::memcmp(zone, kIntactZone.data(), kGuardSize) == 0) return true;  // the usual case
  bool intact = true;
  for (size_t i = 0; i < kGuardSize; ++i) {
    if (zone[i] == kFill) continue;
    U_CHECK_FAULT("%s: %s: %s prefix corrupted at %p, byte %zu (expected 0x%02X, got 0x%02X)\n",
                  location, text, name, ptr, i, kFill, zone[i]);
    intact = false;
  }
  return intact;
}

bool check_canary(const unsigned char* at, const char* text, const char* location, const void* ptr,
                  const char* name) {
  const uint32_t found = load_u32(at);
  if (found == kCanary) return true;
  U_CHECK_FAULT("%s: %s: %s canary corrupted at %p (expected 0x%X, got 0x%X)\n", location, text,
                name, ptr, kCanary, found);
  return false;
}

}  // namespace

extern "C" void* u_malloc_impl(uint32_t size, const char* location) noexcept {
  if (size > UINT32_MAX - kOverhead) return nullptr;
  const uint32_t total = size + kOverhead;
  if (u_allocation_fails()) return nullptr;  // a kept block counts as an allocation too
  const BlockClass kind(size);
  unsigned char* base = kind.take();
  if (base == nullptr) {
    base = static_cast<unsigned char*>(std::malloc(kind.chunk));
    if (base == nullptr) return nullptr;
  }
  LiveIndex::prefetch_home(reinterpret_cast<uintptr_t>(base));  // loads during the fill
  std::memset(base, kFill, total);
  if (location == nullptr) location = "";
  const size_t kept = strnlen(location, kLocationSize - 1);
  std::memcpy(base + kLocationOffset, location, kept);
  base[kLocationOffset + kept] = '\0';
  store<uint32_t>(base + kPreCanaryOffset, kCanary);
  store<uint32_t>(base + kSizeOffset, size);
  store<uint32_t>(base + kUserOffset + size, kCanary);
  {
    Released released;  // declared before the lock: released after the unlock
    PosixLock hold(&alloc_mutex);
    if (live_index.reserve_one(core.allocated_count)) {
      live_index.insert(base, nullptr);
      if (core.allocated_head != nullptr) live_index.find(core.allocated_head)->newer = base;
      store_next(base, core.allocated_head);
      core.allocated_head = base;
      ++core.allocated_count;
      kind.bound().add_live(kind.chunk);
      after_locked_operation(&released);
      return user_of(base);
    }
  }
  kind.keep(base);
  return nullptr;
}

extern "C" void* u_calloc_impl(uint32_t nmemb, uint32_t size, const char* location) noexcept {
  const uint64_t bytes = uint64_t{nmemb} * size;
  if (bytes > UINT32_MAX) return nullptr;
  void* user = u_malloc_impl(static_cast<uint32_t>(bytes), location);
  if (user != nullptr) std::memset(user, 0, bytes);
  return user;
}

extern "C" char* u_strdup_impl(const char* s, const char* location) noexcept {
  if (s == nullptr) return nullptr;
  const size_t length = std::strlen(s);
  if (length >= UINT32_MAX) return nullptr;
  auto* copy = static_cast<char*>(u_malloc_impl(static_cast<uint32_t>(length + 1), location));
  if (copy != nullptr) std::memcpy(copy, s, length + 1);
  return copy;
}

extern "C" void u_free_impl(void* ptr, const char* location) noexcept {
  if (ptr == nullptr) return;
  // A block freed long after its allocation is out of the caches: let it load while the
  // index is searched (a hint only; nothing is read before the block is known to be live).
  u_prefetch_block(ptr);
  LiveIndex::prefetch_home(base_address_of(ptr));
  unsigned char* base;
  {
    Released released;
    PosixLock hold(&alloc_mutex);
    LiveIndex::Slot* const slot = live_index.find(base_address_of(ptr));
    base = slot != nullptr ? slot->base : nullptr;
    if (base != nullptr) {
      unsigned char* const newer = slot->newer;
      unsigned char* const older = load_next(base);
      if (newer == nullptr) {
        core.allocated_head = older;
      } else {
        store_next(newer, older);
      }
      if (older != nullptr) live_index.find(older)->newer = newer;
      live_index.erase(slot);
      --core.allocated_count;
      // The size is not checked yet; a damaged one ends the process in the check below,
      // and until then it only moves the pool's bounds, which the floor keeps above 0.
      const BlockClass kind(load_u32(base + kSizeOffset));
      kind.bound().remove_live(kind.chunk);
      after_locked_operation(&released);
    }
  }
  if (base == nullptr) die_bad_free(ptr, location);
  u_check(ptr, "u_free", location);
  BlockClass(load_u32(base + kSizeOffset)).keep(base);
}

void u_fail_allocation_after(long n) noexcept {
  fail_countdown.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

bool u_allocation_fails() noexcept {
  long left = fail_countdown.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (fail_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
      return left == 0;  // the armed one fails; the countdown is then -1, disarmed
  }
  return false;
}

void u_prefetch_block(const void* ptr) noexcept {
  const auto start = reinterpret_cast<uintptr_t>(ptr) - kUserOffset;
  for (uintptr_t at = start; at < start + kOverhead + 64; at += 64)
    __builtin_prefetch(reinterpret_cast<const void*>(at));
  // A free writes the line of next_ptr (the unlink of the next newer block, the batch link
  // when the block is kept) and the block's slot in the live index.
  prefetch_for_write(reinterpret_cast<const void*>(start + kNextOffset));
  LiveIndex::prefetch_home(start);
}

bool u_copy_if_live(const void* ptr, size_t offset, void* out, size_t length) noexcept {
  if (ptr == nullptr || offset > UINT32_MAX || length > UINT32_MAX - offset) return false;
  PosixLock hold(&alloc_mutex);
  const LiveIndex::Slot* const slot = live_index.find(base_address_of(ptr));
  if (slot == nullptr || load_u32(slot->base + kSizeOffset) < offset + length) return false;
  std::memcpy(out, static_cast<const unsigned char*>(ptr) + offset, length);
  return true;
}

extern "C" void* u_realloc_impl(void* ptr, uint32_t size, const char* location) noexcept {
  if (ptr == nullptr) return u_malloc_impl(size, location);
  if (size == 0) {
    u_free_impl(ptr, location);
    return nullptr;
  }
  unsigned char* base;
  {
    PosixLock hold(&alloc_mutex);
    LiveIndex::Slot* const slot = live_index.find(base_address_of(ptr));
    base = slot != nullptr ? slot->base : nullptr;
  }
  if (base == nullptr) die_bad_free(ptr, location);
  u_check(ptr, "u_realloc", location);
  const uint32_t old_size = load_u32(base + kSizeOffset);
  void* moved = u_malloc_impl(size, location);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, ptr, old_size < size ? old_size : size);
  u_free_impl(ptr, location);
  return moved;
}

extern "C" void u_check(void* ptr, const char* text, const char* location) noexcept {
  if (ptr == nullptr) return;
  unsigned char* const base = static_cast<unsigned char*>(ptr) - kUserOffset;
  const uint32_t size = load_u32(base + kSizeOffset);
  // The size field is not guarded itself. A damaged one must not send the trailing checks
  // outside the block, so it is trusted only while the block it describes fits in what the
  // system allocator gave (exactly the requested bytes under the sanitizers).
  const size_t usable = malloc_usable_size(base);
  const bool size_fits = size_t{size} + kOverhead <= usable;

  bool intact = check_zone(base + kUnderflowOffset, text, location, ptr, "underflow");
  intact = check_canary(base + kPreCanaryOffset, text, location, ptr, "underflow") && intact;
  if (size_fits) {
    unsigned char* const trailer = base + kUserOffset + size;
    intact = check_zone(trailer + 4, text, location, ptr, "overflow") && intact;
    intact = check_canary(trailer, text, location, ptr, "overflow") && intact;
  } else {
    U_CHECK_FAULT(
        "%s: %s: size field corrupted at %p (size %u does not fit the block's %zu bytes)\n",
        location, text, ptr, size, usable);
    intact = false;
  }
  if (intact) return;

  std::printf("%s: %s: Allocated at: %.*s\n", location, text, static_cast<int>(kLocationSize - 1),
              reinterpret_cast<const char*>(base + kLocationOffset));
  std::printf("%s: %s: Memory block size (user): %u bytes, total allocated: %u bytes\n", location,
              text, size, size + kOverhead);
  std::printf("%s: %s: Full memory dump at base %p:\n", location, text, static_cast<void*>(base));
  hex_dump(base, size_fits ? size_t{size} + kOverhead : usable);
  std::fflush(stdout);
  std::exit(1);
}

extern "C" void u_report_unfreed_blocks(void) noexcept {
  size_t count;
  unsigned char* head;
  {
    PosixLock hold(&alloc_mutex);
    count = core.allocated_count;
    head = core.allocated_head;
  }
  if (count == 0) {
    std::printf("No unfreed memory blocks.\n");
    return;
  }
  std::printf("Unfreed memory blocks: %zu\n", count);
  for (unsigned char* base = head; base != nullptr; base = load_next(base)) {
    u_check(user_of(base), "unfreed_check", "u_report_unfreed_blocks");
    std::printf(" - Allocated at: %.*s, size: %u bytes\n", static_cast<int>(kLocationSize - 1),
                reinterpret_cast<const char*>(base + kLocationOffset),
                load_u32(base + kSizeOffset));
  }
}

extern "C" size_t u_allocated_blocks(void) noexcept {
  PosixLock hold(&alloc_mutex);
  return core.allocated_count;
}

size_t u_live_index_capacity() noexcept {
  PosixLock hold(&alloc_mutex);
  return live_index.capacity();
}
