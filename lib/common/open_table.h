// Internal to the library (never installed): the open-addressing hash table under the
// allocator's live-block index and the timeout heap's cancel index.
//
// The table is a view over a caller-owned array of slots whose length is a power of two:
// linear probing from a slot's home, no tombstones (deletion shifts the rest of the probe
// run back), and growth left to the owner, which decides when (both owners keep the table
// at most half full), takes a fresh zeroed array from wherever it takes memory, and
// re-inserts its entries into it. The table allocates nothing. The owner describes its slots
// with a traits type:
//
//   struct Traits {
//     using Slot = ...;                          // trivially copyable; all-zero bytes: free
//     bool is_free(const Slot&) const;
//     uint64_t hash(const Slot&) const;          // the table uses its low bits
//     void moved(Slot& slot, size_t to) const;   // slot now lives at index to
//   };
#ifndef HALDO_OPEN_TABLE_H
#define HALDO_OPEN_TABLE_H

#include <cstddef>
#include <cstdint>

namespace haldo {

// The capacity a table needs to hold entries at most half full: current when it already
// does, otherwise the first power of two from minimum (or from twice current) that does.
inline size_t open_table_capacity_for(size_t current, size_t entries, size_t minimum) {
  if (2 * entries <= current) return current;
  size_t grown = current == 0 ? minimum : 2 * current;
  while (2 * entries > grown) grown *= 2;
  return grown;
}

template <class Traits>
class OpenTable {
 public:
  using Slot = typename Traits::Slot;

  OpenTable(Slot* slots, size_t capacity, const Traits& traits)
      : slots_(slots), mask_(capacity - 1), traits_(traits) {}

  size_t home(uint64_t hash) const { return static_cast<size_t>(hash) & mask_; }
  size_t next(size_t i) const { return (i + 1) & mask_; }

  // The first free slot of the probe run from hash's home: where a new entry goes. The
  // table must have a free slot.
  size_t free_slot(uint64_t hash) const {
    size_t i = home(hash);
    while (!traits_.is_free(slots_[i])) i = next(i);
    return i;
  }

  // Calls visit(i) for the slots of the probe run from hash's home, in probe order, until
  // visit returns true (the result is that i) or a free slot ends the run (the result is
  // npos). An empty table (capacity 0, null slots) has no run.
  static constexpr size_t npos = SIZE_MAX;
  template <class Visit>
  size_t probe(uint64_t hash, Visit&& visit) const {
    if (slots_ == nullptr) return npos;
    for (size_t i = home(hash); !traits_.is_free(slots_[i]); i = next(i)) {
      if (visit(i)) return i;
    }
    return npos;
  }

  // Frees slot hole by backward shift: each later entry of the run moves up into the hole
  // unless its home lies cyclically in (hole, its index], where the move would put it
  // before its home; so every run stays unbroken and no tombstone is needed.
  void erase(size_t hole) {
    for (size_t j = next(hole); !traits_.is_free(slots_[j]); j = next(j)) {
      const size_t want = home(traits_.hash(slots_[j]));
      const bool stays = hole <= j ? (hole < want && want <= j) : (hole < want || want <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      traits_.moved(slots_[hole], hole);
      hole = j;
    }
    slots_[hole] = Slot{};
  }

 private:
  Slot* slots_;
  size_t mask_;
  const Traits& traits_;
};

}  // namespace haldo

#endif  // HALDO_OPEN_TABLE_H
