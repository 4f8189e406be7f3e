#define U_MODULE "mem"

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

#include "mem_internal.h"
#include "open_table.h"
#include "posix_lock.h"
#include "u_module.h"

U_ASSERT_MODULE_NAME();

namespace {

using haldo::PosixLock;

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

// An index of the live blocks beside the list: each block's base and the newer block that
// links to it (null for the head). With it a free finds its block, and unlinks it, in
// constant time, where a walk from the newest block would cost a step per newer live block
// (the event loop frees its timers oldest first). The list itself stays as drawn in mem.h.
// Every member is used under alloc_mutex.
class LiveIndex {
 public:
  struct Slot {
    unsigned char* base;   // null: free
    unsigned char* newer;  // the block whose next_ptr is base, or null for the head
  };

  // The slot of the live block at this base address, or null. Only addresses are compared:
  // a pointer that is not live is never dereferenced.
  Slot* find(uintptr_t base_address) {
    const size_t i = table().probe(hash(base_address),
                                   [&](size_t s) { return address_of(slots_[s]) == base_address; });
    return i == Table::npos ? nullptr : &slots_[i];
  }
  Slot* find(const unsigned char* base) { return find(reinterpret_cast<uintptr_t>(base)); }

  // false: no memory for the table; nothing changed.
  [[nodiscard]] bool reserve_one() {
    const size_t grown = haldo::open_table_capacity_for(capacity_, used_ + 1, kMinCapacity);
    if (grown == capacity_) return true;
    Slot* const fresh = haldo::open_table_allocate<Slot>(grown);
    if (fresh == nullptr) return false;
    Slot* const old = slots_;
    const size_t old_capacity = capacity_;
    slots_ = fresh;
    capacity_ = grown;
    used_ = 0;
    for (size_t i = 0; i < old_capacity; ++i) {
      if (old[i].base != nullptr) insert(old[i].base, old[i].newer);
    }
    std::free(old);
    return true;
  }

  // After reserve_one() succeeded.
  void insert(unsigned char* base, unsigned char* newer) {
    slots_[table().free_slot(hash(reinterpret_cast<uintptr_t>(base)))] = Slot{base, newer};
    ++used_;
  }

  void erase(Slot* slot) {
    table().erase(static_cast<size_t>(slot - slots_));
    --used_;
  }

 private:
  static constexpr size_t kMinCapacity = 64;

  struct Traits {
    using Slot = LiveIndex::Slot;
    bool is_free(const Slot& slot) const { return slot.base == nullptr; }
    uint64_t hash(const Slot& slot) const { return LiveIndex::hash(address_of(slot)); }
    void moved(const Slot&, size_t) const {}  // nothing refers to a slot's position
  };
  using Table = haldo::OpenTable<Traits>;

  static uintptr_t address_of(const Slot& slot) { return reinterpret_cast<uintptr_t>(slot.base); }
  static uint64_t hash(uintptr_t address) {  // Fibonacci hashing of the address
    return ((uint64_t{address} >> 4) * 0x9E3779B97F4A7C15ull) >> 32;
  }
  Table table() { return Table(slots_, capacity_, kTraits); }

  static constexpr Traits kTraits{};
  Slot* slots_ = nullptr;
  size_t capacity_ = 0;  // 0, or a power of two at least twice used_
  size_t used_ = 0;
};

LiveIndex live_index;

// Countdown of u_fail_allocation_after: -1 disarmed, n: allocations to let pass first.
std::atomic<long> fail_countdown{-1};

uintptr_t base_address_of(const void* user) {  // address arithmetic only, nothing is read
  return reinterpret_cast<uintptr_t>(user) - kUserOffset;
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
  if (u_allocation_fails()) return nullptr;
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
    if (live_index.reserve_one()) {
      live_index.insert(base, nullptr);
      if (allocated_head != nullptr) live_index.find(allocated_head)->newer = base;
      store_next(base, allocated_head);
      allocated_head = base;
      ++allocated_count;
      return user_of(base);
    }
  }
  std::free(base);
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
  unsigned char* base;
  {
    PosixLock hold(&alloc_mutex);
    LiveIndex::Slot* const slot = live_index.find(base_address_of(ptr));
    base = slot != nullptr ? slot->base : nullptr;
    if (base != nullptr) {
      unsigned char* const newer = slot->newer;
      unsigned char* const older = load_next(base);
      if (newer == nullptr) {
        allocated_head = older;
      } else {
        store_next(newer, older);
      }
      if (older != nullptr) live_index.find(older)->newer = newer;
      live_index.erase(slot);
      --allocated_count;
    }
  }
  if (base == nullptr) die_bad_free(ptr, location);
  u_check(ptr, "u_free", location);
  std::free(base);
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
