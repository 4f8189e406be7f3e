// Internal to the allocator: the index of the live blocks beside the list, with which a free
// finds its block, and unlinks it, in constant time. Every member but the hints is used under
// the allocator's lock.
#ifndef HALDO_MEM_LIVE_INDEX_H
#define HALDO_MEM_LIVE_INDEX_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/open_table.h"
#include "mem/mem_block.h"
#include "mem/mem_internal.h"

namespace haldo::mem {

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

  // Room for one more than live entries (the live count, which the list keeps); false: no
  // memory for the table, nothing changed.
  [[nodiscard]] bool reserve_one(size_t live) {
    const size_t grown = haldo::open_table_capacity_for(capacity_, live + 1, kMinCapacity);
    if (grown == capacity_) return true;
    // From the system allocator directly: the index grows under alloc_mutex, which the
    // kept memory's tables (u_table_allocate) take themselves.
    if (u_allocation_fails()) return false;
    auto* const fresh = static_cast<Slot*>(std::calloc(grown, sizeof(Slot)));
    if (fresh == nullptr) return false;
    Slot* const old = slots_;
    const size_t old_capacity = capacity_;
    slots_ = fresh;
    capacity_ = grown;
    hint_.slots.store(fresh, std::memory_order_relaxed);
    hint_.mask.store(grown - 1, std::memory_order_relaxed);
    for (size_t i = 0; i < old_capacity; ++i) {
      if (old[i].base != nullptr) insert(old[i].base, old[i].newer);
    }
    std::free(old);
    return true;
  }

  // After reserve_one() succeeded.
  void insert(unsigned char* base, unsigned char* newer) {
    slots_[table().free_slot(hash(reinterpret_cast<uintptr_t>(base)))] = Slot{base, newer};
  }

  size_t capacity() const { return capacity_; }

  // Starts loading the slot where the search for this base address begins, without the
  // lock: with 100 000 live blocks the table is megabytes and each lookup a cache miss
  // otherwise. A hint only: the table seen may be stale (prefetching freed memory does no
  // harm), and nothing is read.
  static void prefetch_home(uintptr_t base_address) {
    const Slot* const slots = hint_.slots.load(std::memory_order_relaxed);
    if (slots == nullptr) return;
    const size_t mask = hint_.mask.load(std::memory_order_relaxed);
    prefetch_for_write(slots + (static_cast<size_t>(hash(base_address)) & mask));
  }

  void erase(Slot* slot) { table().erase(static_cast<size_t>(slot - slots_)); }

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
  // slots_ and its mask, for hints: read without the lock by every thread, so on a line of
  // their own, away from what the lock holder writes.
  struct alignas(64) Hint {
    std::atomic<Slot*> slots;
    std::atomic<size_t> mask;
  };
  static inline constinit Hint hint_{nullptr, 0};
  Slot* slots_ = nullptr;
  // 0, or a power of two at least twice the live count. Both change only when the table
  // grows: every thread keeps them in its cache while the lock passes between threads.
  size_t capacity_ = 0;
};

}  // namespace haldo::mem

#endif  // HALDO_MEM_LIVE_INDEX_H
