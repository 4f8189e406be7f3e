#define U_MODULE "mem"

#include "mem.h"

#include <malloc.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "u_module.h"

U_ASSERT_MODULE_NAME();

namespace {

// Offsets from the block's base; the layout is drawn in mem.h.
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

// The live list, newest first, linked through each block's next_ptr.
pthread_mutex_t alloc_mutex = PTHREAD_MUTEX_INITIALIZER;
unsigned char* allocated_head = nullptr;
size_t allocated_count = 0;

struct PosixLock {  // holds a pthread mutex for one scope, every return path included
  explicit PosixLock(pthread_mutex_t* m) : mu(m) { pthread_mutex_lock(mu); }
  ~PosixLock() { pthread_mutex_unlock(mu); }
  PosixLock(const PosixLock&) = delete;  // a copy would unlock twice
  pthread_mutex_t* const mu;
};

// Fields are copied with memcpy: a block's user size sets the post canary's alignment.
uint32_t load_u32(const unsigned char* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
void store_u32(unsigned char* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }
unsigned char* load_next(const unsigned char* base) {
  unsigned char* next;
  std::memcpy(&next, base + kNextOffset, sizeof next);
  return next;
}
void store_next(unsigned char* base, unsigned char* next) {
  std::memcpy(base + kNextOffset, &next, sizeof next);
}

unsigned char* user_of(unsigned char* base) { return base + kUserOffset; }

// The live block whose user pointer is ptr, or null; *before receives the newer block that
// links to it (null for the head). The caller holds alloc_mutex. A pointer that is not live
// is never dereferenced nor used in arithmetic.
unsigned char* find_live(const void* ptr, unsigned char** before) {
  unsigned char* newer = nullptr;
  for (unsigned char* base = allocated_head; base != nullptr; base = load_next(base)) {
    if (user_of(base) == ptr) {
      *before = newer;
      return base;
    }
    newer = base;
  }
  return nullptr;
}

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
  auto* base = static_cast<unsigned char*>(std::malloc(total));
  if (base == nullptr) return nullptr;
  std::memset(base, kFill, total);
  if (location == nullptr) location = "";
  const size_t kept = strnlen(location, kLocationSize - 1);
  std::memcpy(base + kLocationOffset, location, kept);
  base[kLocationOffset + kept] = '\0';
  store_u32(base + kPreCanaryOffset, kCanary);
  store_u32(base + kSizeOffset, size);
  store_u32(base + kUserOffset + size, kCanary);
  {
    PosixLock hold(&alloc_mutex);
    ++allocated_count;
    store_next(base, allocated_head);
    allocated_head = base;
  }
  return user_of(base);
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
  unsigned char* base;
  {
    PosixLock hold(&alloc_mutex);
    unsigned char* newer;
    base = find_live(ptr, &newer);
    if (base != nullptr) {
      if (newer == nullptr) {
        allocated_head = load_next(base);
      } else {
        store_next(newer, load_next(base));
      }
      --allocated_count;
    }
  }
  if (base == nullptr) die_bad_free(ptr, location);
  u_check(ptr, "u_free", location);
  std::free(base);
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
    unsigned char* newer;
    base = find_live(ptr, &newer);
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
    count = allocated_count;
    head = allocated_head;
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
  return allocated_count;
}
