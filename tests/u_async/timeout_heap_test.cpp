/*
 * Tests a binary min-heap of timeouts in which cancelling only marks an entry, and a marked
 * entry's data go to a release callback when it surfaces at the root or the heap is destroyed.
 * Small cases pin down ordering, ties, cancelling and refusals, often by reading the heap's fields
 * directly. A randomized run then drives the heap and ReferenceHeap with the same operations and
 * compares arrays, results and releases after each step. The last part makes single allocations
 * fail and checks that the heap and the count of live blocks come back unchanged.
 */
#include <gtest/gtest.h>
#include <haldo/debug_config.h>
#include <haldo/mem.h>
#include <haldo/timeout_heap.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mem/mem_internal.h"

namespace {

// Makes an opaque, recognisable data pointer out of a number. The tests only compare these
// pointers and must not dereference them.
void* Token(uintptr_t n) { return reinterpret_cast<void*>(n); }

// Records every release the heap makes, in order.
struct Released {
  std::vector<void*> data;
  // Has the callback's shape: self is the context registered with the heap, so a Released must
  // outlive the heap that reports to it.
  static void Record(void* self, void* data) { static_cast<Released*>(self)->data.push_back(data); }
};

// Gives each test a heap of capacity 16 whose releases land in released_. TearDown runs before the
// members are destroyed, so entries still in the heap at that point can be recorded too.
struct TimeoutHeapTest : testing::Test {
  void SetUp() override {
    heap_ = timeout_heap_create(16);
    ASSERT_NE(nullptr, heap_);
    timeout_heap_set_free_callback(heap_, &released_, &Released::Record);
  }
  void TearDown() override { timeout_heap_destroy(heap_); }

  // Empties the heap and returns the keys in pop order. Cancelled entries met on the way go to the
  // release callback, while popped ones are handed to the caller and are not released.
  std::vector<TimeoutTime> PopAll() {
    std::vector<TimeoutTime> keys;
    TimeoutEntry entry;
    while (timeout_heap_pop(heap_, &entry) == 0) {
      EXPECT_EQ(0, entry.deleted);
      keys.push_back(entry.expiration);
    }
    return keys;
  }

  TimeoutHeap* heap_ = nullptr;
  Released released_;
};

TEST(TimeoutHeap, GrowsByDoublingFromZero) {
  TimeoutHeap* h = timeout_heap_create(0);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(0u, h->capacity);
  // Element i is the capacity after push i + 1. Growth happens only when the array is full: the
  // third push finds 2 of 2 used and doubles to 4, the fourth fits, and the ninth finds 8 of 8
  // used and doubles to 16.
  const size_t expected[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
  for (size_t i = 0; i < std::size(expected); ++i) {
    ASSERT_EQ(0, timeout_heap_push(h, i, Token(i + 1)));
    EXPECT_EQ(expected[i], h->capacity) << "after push " << i + 1;
  }
  timeout_heap_destroy(h);
}

// The keys 2^63 and UINT64_MAX would be negative in a signed comparison and come out first, so
// their place at the end proves that keys compare as unsigned.
TEST_F(TimeoutHeapTest, PopsInKeyOrderWithUnsignedKeys) {
  const TimeoutTime keys[] = {5, 3, 3, 1, TimeoutTime{1} << 63, 0, UINT64_MAX, 2};
  for (size_t i = 0; i < std::size(keys); ++i)
    ASSERT_EQ(0, timeout_heap_push(heap_, keys[i], Token(i + 1)));
  EXPECT_EQ((std::vector<TimeoutTime>{0, 1, 2, 3, 3, 5, TimeoutTime{1} << 63, UINT64_MAX}),
            PopAll());
  EXPECT_TRUE(released_.data.empty());
}

TEST_F(TimeoutHeapTest, TiesKeepTheOlderEntryOnTopAndTheLeftChildWins) {
  // An equal key never rises above its parent.
  ASSERT_EQ(0, timeout_heap_push(heap_, 1, Token(1)));
  ASSERT_EQ(0, timeout_heap_push(heap_, 1, Token(2)));
  EXPECT_EQ(Token(1), heap_->heap[0].data);
  TimeoutEntry entry;
  ASSERT_EQ(0, timeout_heap_pop(heap_, &entry));
  // The second pop leaves the heap empty, so the next four pushes fill positions 0 to 3 in a known
  // layout.
  ASSERT_EQ(0, timeout_heap_pop(heap_, &entry));

  // [X=0, L=5, R=5, Z=9]: popping X moves Z to the root, and of the equal children L rises.
  ASSERT_EQ(0, timeout_heap_push(heap_, 0, Token('X')));
  ASSERT_EQ(0, timeout_heap_push(heap_, 5, Token('L')));
  ASSERT_EQ(0, timeout_heap_push(heap_, 5, Token('R')));
  ASSERT_EQ(0, timeout_heap_push(heap_, 9, Token('Z')));
  ASSERT_EQ(0, timeout_heap_pop(heap_, &entry));
  EXPECT_EQ(Token('L'), heap_->heap[0].data);
  // After the pop the array is [Z=9, L=5, R=5]. Z swaps with L only, giving [L, Z, R], so R has
  // not moved from position 2.
  EXPECT_EQ(Token('R'), heap_->heap[2].data);
}

TEST_F(TimeoutHeapTest, CancelledRootIsReleasedOnPeek) {
  ASSERT_EQ(0, timeout_heap_push(heap_, 10, Token(1)));
  ASSERT_EQ(0, timeout_heap_push(heap_, 20, Token(2)));
  ASSERT_EQ(0, timeout_heap_cancel(heap_, 10, Token(1)));
  EXPECT_EQ(2u, heap_->size) << "cancelling moves nothing";

  TimeoutEntry entry;
  ASSERT_EQ(0, timeout_heap_peek(heap_, &entry));
  EXPECT_EQ(20u, entry.expiration);
  EXPECT_EQ(Token(2), entry.data);
  EXPECT_EQ(0, entry.deleted);
  EXPECT_EQ(1u, heap_->size);
  EXPECT_EQ(std::vector<void*>{Token(1)}, released_.data);
  // The entry went to the callback, and freed_count stays at 0.
  EXPECT_EQ(0u, heap_->freed_count);
}

// The keys run from 99 down to 95, so each push becomes the new root. A single peek has to go on
// discarding until the array is empty, not stop after one cancelled root.
TEST_F(TimeoutHeapTest, EveryEntryCancelledLeavesPeekEmpty) {
  for (uintptr_t i = 1; i <= 5; ++i) ASSERT_EQ(0, timeout_heap_push(heap_, 100 - i, Token(i)));
  for (uintptr_t i = 1; i <= 5; ++i) ASSERT_EQ(0, timeout_heap_cancel(heap_, 100 - i, Token(i)));
  TimeoutEntry entry;
  EXPECT_EQ(-1, timeout_heap_peek(heap_, &entry));
  EXPECT_EQ(0u, heap_->size);
  EXPECT_EQ(5u, released_.data.size());
  EXPECT_EQ(-1, timeout_heap_pop(heap_, &entry));
}

TEST_F(TimeoutHeapTest, CancelMatchesKeyAndDataOnly) {
  ASSERT_EQ(0, timeout_heap_push(heap_, 7, Token(1)));
  ASSERT_EQ(0, timeout_heap_push(heap_, 7, Token(1)));  // a twin, later in the array
  ASSERT_EQ(0, timeout_heap_push(heap_, 9, Token(2)));

  EXPECT_EQ(-1, timeout_heap_cancel(heap_, 8, Token(2))) << "right data, wrong key";
  EXPECT_EQ(-1, timeout_heap_cancel(heap_, 9, Token(1))) << "right key, wrong data";
  EXPECT_EQ(0, timeout_heap_cancel(heap_, 7, Token(1)));
  // Reading the marks straight from the array shows which twin was hit, which the return value
  // cannot tell because both hold the same key and data.
  EXPECT_EQ(1, heap_->heap[0].deleted);
  EXPECT_EQ(0, heap_->heap[1].deleted) << "only the twin nearer the start is marked";
  // The marked entry is still in the array and is found first, so repeating a cancel returns 0
  // without reaching the second twin.
  EXPECT_EQ(0, timeout_heap_cancel(heap_, 7, Token(1))) << "a cancelled entry matches again";
  EXPECT_EQ(0, heap_->heap[1].deleted);

  TimeoutEntry entry;
  ASSERT_EQ(0, timeout_heap_pop(heap_, &entry));  // discards the cancelled one, pops the twin
  EXPECT_EQ(Token(1), entry.data);
  EXPECT_EQ(-1, timeout_heap_cancel(heap_, 7, Token(1))) << "gone once discarded and popped";
}

// Pushing 4, 1, 3, 2 leaves the keys as [1, 2, 3, 4]: 1 rises above 4, and later 2 does the same.
// Entry 3 is cancelled but still in place, so destroy has to release it along with the live ones.
TEST(TimeoutHeap, DestroyReleasesLiveAndCancelledInArrayOrder) {
  Released released;
  TimeoutHeap* h = timeout_heap_create(2);
  timeout_heap_set_free_callback(h, &released, &Released::Record);
  for (uintptr_t key : {4, 1, 3, 2}) ASSERT_EQ(0, timeout_heap_push(h, key, Token(key)));
  ASSERT_EQ(0, timeout_heap_cancel(h, 3, Token(3)));
  // The order is copied beforehand because the array is gone once the heap is destroyed.
  std::vector<void*> array_order;
  for (size_t i = 0; i < h->size; ++i) array_order.push_back(h->heap[i].data);
  timeout_heap_destroy(h);
  EXPECT_EQ(array_order, released.data);
  EXPECT_EQ(4u, released.data.size());
}

// With no callback set, peek must still remove the cancelled entry and report an empty heap.
TEST(TimeoutHeap, WithoutReleaseFunctionDiscardedDataAreDropped) {
  TimeoutHeap* h = timeout_heap_create(1);
  ASSERT_EQ(0, timeout_heap_push(h, 1, Token(1)));
  ASSERT_EQ(0, timeout_heap_cancel(h, 1, Token(1)));
  TimeoutEntry entry;
  EXPECT_EQ(-1, timeout_heap_peek(h, &entry));
  timeout_heap_destroy(h);
}

TEST(TimeoutHeap, NullArgumentsAreRefused) {
  TimeoutEntry entry;
  EXPECT_EQ(-1, timeout_heap_push(nullptr, 1, Token(1)));
  EXPECT_EQ(-1, timeout_heap_peek(nullptr, &entry));
  EXPECT_EQ(-1, timeout_heap_pop(nullptr, &entry));
  EXPECT_EQ(-1, timeout_heap_cancel(nullptr, 1, Token(1)));
  TimeoutHeap* h = timeout_heap_create(1);
  ASSERT_EQ(0, timeout_heap_push(h, 1, Token(1)));
  EXPECT_EQ(-1, timeout_heap_peek(h, nullptr));
  EXPECT_EQ(-1, timeout_heap_pop(h, nullptr));
  EXPECT_EQ(1u, h->size) << "a refused pop removes nothing";
  timeout_heap_destroy(h);
  // These last two calls return nothing to check; the test passes if they come back without a
  // crash.
  timeout_heap_destroy(nullptr);
  timeout_heap_set_free_callback(nullptr, nullptr, nullptr);
}

TEST_F(TimeoutHeapTest, FailedGrowthLeavesTheHeapIntact) {
  for (uintptr_t i = 1; i <= 3; ++i) ASSERT_EQ(0, timeout_heap_push(heap_, i, Token(i)));
  // Pretend the array is full at a size whose doubling no longer fits in 32 bits of bytes:
  // the push must fail before it touches the array.
  const TimeoutHeap saved = *heap_;
  // Size and capacity must be equal for the push to need growth. The value is 89478486; doubled it
  // is 178956972, and times 24 that makes 4294967328, just above UINT32_MAX (4294967295).
  heap_->size = heap_->capacity = (size_t{UINT32_MAX} / 24) / 2 + 1;
  EXPECT_EQ(-1, timeout_heap_push(heap_, 0, Token(99)));
  EXPECT_EQ(saved.heap, heap_->heap);
  EXPECT_EQ((size_t{UINT32_MAX} / 24) / 2 + 1, heap_->capacity);
  // The real counts must be back before PopAll, which would otherwise read far past the 16 entries
  // that exist. The saved copy shares the array pointer, so the entries themselves were not
  // duplicated.
  heap_->size = saved.size;
  heap_->capacity = saved.capacity;
  EXPECT_EQ((std::vector<TimeoutTime>{1, 2, 3}), PopAll());
}

TEST(TimeoutHeap, CapacityBeyond32BitBytesIsRefusedAtCreate) {
  const size_t live = u_allocated_blocks();
  // This is the smallest refused count: 178956971 times 24 is 4294967304, while one entry fewer
  // gives 4294967280 and still fits in 32 bits.
  EXPECT_EQ(nullptr, timeout_heap_create(size_t{UINT32_MAX} / 24 + 1));
  EXPECT_EQ(live, u_allocated_blocks()) << "the record is given back";
}

// Tokens are unique here, so each cancel can match just one entry even though many keys are equal.
// Of 2000 pushes 700 are cancelled, and the other 1300 must come out sorted by key.
TEST_F(TimeoutHeapTest, RandomPushCancelPopKeepsOrderAndReleasesExactlyTheCancelled) {
  std::mt19937 random(12345);
  std::vector<std::pair<TimeoutTime, void*>> live;
  std::vector<void*> cancelled;
  for (uintptr_t i = 1; i <= 2000; ++i) {
    const TimeoutTime key = random() % 500;  // many equal keys
    ASSERT_EQ(0, timeout_heap_push(heap_, key, Token(i)));
    live.emplace_back(key, Token(i));
  }
  // Shuffling makes the cancels from the back of live hit entries scattered over the heap instead
  // of the latest pushes.
  std::shuffle(live.begin(), live.end(), random);
  for (int i = 0; i < 700; ++i) {
    ASSERT_EQ(0, timeout_heap_cancel(heap_, live.back().first, live.back().second));
    cancelled.push_back(live.back().second);
    live.pop_back();
  }
  std::vector<TimeoutTime> expected;
  for (auto& [key, data] : live) expected.push_back(key);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, PopAll());
  std::sort(cancelled.begin(), cancelled.end());
  // Releases come in the order in which cancelled entries reach the root, not in the order of the
  // cancels, so both lists are sorted before comparing.
  std::sort(released_.data.begin(), released_.data.end());
  EXPECT_EQ(cancelled, released_.data);
}

// The heap as a plain array with swap-based sifting and a linear cancel scan: the order and
// the results the indexed heap must reproduce exactly.
class ReferenceHeap {
 public:
  struct Entry {
    TimeoutTime key;
    void* data;
    int deleted;
    // Compares the deleted mark as well as key and data, so ExpectSameArray also notices a cancel
    // that marked the wrong twin.
    bool operator==(const Entry&) const = default;
  };

  // Appends the entry and swaps it upwards while its key is strictly smaller than its parent's.
  // The strict test leaves an equal key below the older one.
  void Push(TimeoutTime key, void* data) {
    entries_.push_back({key, data, 0});
    for (size_t i = entries_.size() - 1; i > 0 && entries_[i].key < entries_[(i - 1) / 2].key;
         i = (i - 1) / 2)
      std::swap(entries_[i], entries_[(i - 1) / 2]);
  }
  // Marks the match nearest the start of the array, even one already marked. Both details decide
  // which duplicate is hit and what a repeated cancel returns.
  int Cancel(TimeoutTime key, void* data) {
    for (Entry& e : entries_) {
      if (e.key == key && e.data == data) {
        e.deleted = 1;
        return 0;
      }
    }
    return -1;
  }
  // Peek (pop false) or pop (pop true); released collects discarded data.
  int Take(bool pop, Entry* out, std::vector<void*>* released) {
    // Discards cancelled roots until a live one surfaces or nothing is left. A peek can therefore
    // shrink the heap too, and out stays untouched when the result is -1.
    while (!entries_.empty()) {
      if (!entries_[0].deleted) {
        *out = entries_[0];
        if (pop) RemoveRoot();
        return 0;
      }
      released->push_back(entries_[0].data);
      RemoveRoot();
    }
    return -1;
  }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  // Needs at least one entry. The last entry takes the root's place and sinks; with a single entry
  // the array just becomes empty.
  void RemoveRoot() {
    entries_[0] = entries_.back();
    entries_.pop_back();
    for (size_t i = 0;;) {
      size_t chosen = i;
      const size_t left = 2 * i + 1, right = left + 1;
      if (left < entries_.size() && entries_[left].key < entries_[chosen].key) chosen = left;
      // The right child is compared with the choice so far, not with the parent, so it wins only
      // when strictly smaller than the left one. Equal children thus let the left one rise.
      if (right < entries_.size() && entries_[right].key < entries_[chosen].key) chosen = right;
      if (chosen == i) return;
      std::swap(entries_[i], entries_[chosen]);
      i = chosen;
    }
  }
  std::vector<Entry> entries_;
};

// Checks the array against the reference entry by entry, and that the index knows every
// entry at its position and nothing else.
void ExpectSameArray(const TimeoutHeap* h, const ReferenceHeap& reference) {
  std::vector<ReferenceHeap::Entry> actual;
  for (size_t i = 0; i < h->size; ++i)
    actual.push_back({h->heap[i].expiration, h->heap[i].data, h->heap[i].deleted});
  ASSERT_EQ(reference.entries(), actual);
  size_t used = 0;
  // A slot holds a position plus one, and 0 means empty. As many used slots as entries, together
  // with each entry's own slot pointing back at it, leaves no room for stale slots.
  for (size_t s = 0; s < h->index_capacity; ++s) used += h->index[s] != 0 ? 1 : 0;
  ASSERT_EQ(h->size, used);
  for (size_t i = 0; i < h->size; ++i) {
    ASSERT_LT(h->heap[i].index_slot, h->index_capacity);
    ASSERT_EQ(i + 1, h->index[h->heap[i].index_slot]) << "entry " << i;
  }
}

// Random pushes, cancels, peeks and pops with few distinct keys and data, so equal keys and
// duplicate (key, data) pairs are common, and a size that rises and falls in phases:
// after every step the array, the results and the releases equal the reference's.
TEST(TimeoutHeap, IndexedHeapMatchesTheLinearReferenceStepForStep) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    Released released;
    std::vector<void*> expected_released;
    ReferenceHeap reference;
    // Seed 1 starts at capacity 0, so the first push has to create the array as well.
    TimeoutHeap* h = timeout_heap_create(seed == 1 ? 0 : 4);
    ASSERT_NE(nullptr, h);
    timeout_heap_set_free_callback(h, &released, &Released::Record);
    size_t largest = 0;
    for (int step = 0; step < 6000; ++step) {
      // Phases of 1500 steps: 60 % pushes, then 10 %, the rest cancels, peeks and pops.
      const bool growing = (step / 1500) % 2 == 0;
      const unsigned roll = random() % 10;
      const TimeoutTime key = random() % 40;
      // With 40 keys and 30 data values there are only 1200 different pairs, which is what makes
      // duplicates frequent.
      void* const data = Token(1 + random() % 30);
      // While growing, rolls 0 to 5 push, 6 and 7 cancel, 8 peeks and 9 pops. While shrinking, 0
      // pushes, 1 to 3 cancel, 8 peeks, and 4 to 7 and 9 pop.
      if (roll < (growing ? 6u : 1u)) {
        ASSERT_EQ(0, timeout_heap_push(h, key, data));
        reference.Push(key, data);
      } else if (roll < (growing ? 8u : 4u)) {
        // Mostly pairs that are in the heap (cancelled or not), sometimes ones that are not.
        TimeoutTime k = key;
        void* d = data;
        // Three times out of four the pair is copied from a random entry of the reference;
        // otherwise the random pair stands, which may or may not be present.
        if (!reference.entries().empty() && random() % 4 != 0) {
          const auto& e = reference.entries()[random() % reference.entries().size()];
          k = e.key;
          d = e.data;
        }
        ASSERT_EQ(reference.Cancel(k, d), timeout_heap_cancel(h, k, d));
      } else {
        const bool pop = roll != 8;
        ReferenceHeap::Entry want{};
        TimeoutEntry got{};
        const int result = reference.Take(pop, &want, &expected_released);
        ASSERT_EQ(result, pop ? timeout_heap_pop(h, &got) : timeout_heap_peek(h, &got));
        if (result == 0) {
          EXPECT_EQ(want.key, got.expiration);
          EXPECT_EQ(want.data, got.data);
          EXPECT_EQ(0, got.deleted);
        }
      }
      // Both lists have grown since the first step, so this checks the order of the releases as
      // well as their number.
      ASSERT_EQ(expected_released, released.data) << "step " << step;
      ExpectSameArray(h, reference);
      // A failed ASSERT inside ExpectSameArray returns only from that function, so the loop has to
      // stop itself.
      if (testing::Test::HasFatalFailure()) return;
      largest = std::max(largest, h->size);
    }
    EXPECT_GT(largest, 500u) << "the index grew several times";
    timeout_heap_destroy(h);
  }
}

TEST(TimeoutHeap, CreateLogsItsStepsInCategoryVelt) {
  debug_config_init();
  g_debug_config.level = DEBUG_LEVEL_INFO;
  testing::internal::CaptureStdout();
  TimeoutHeap* h = timeout_heap_create(4);
  const std::string out = testing::internal::GetCapturedStdout();
  // The debug configuration is global. It is reset once the output has been collected and before
  // destroy, so neither destroy nor later tests log because of this test.
  g_debug_config = debug_config_t{};  // silent again
  timeout_heap_destroy(h);
  for (const char* step : {"Creating TH1...", "Creating TH2...", "Creating TH3..."}) {
    EXPECT_NE(std::string::npos, out.find(std::string("timeout_heap_create() ") + step)) << out;
  }
  EXPECT_NE(std::string::npos, out.find("[INFO] [8] (timeout_heap:")) << out;
}

// ---- Failure injection over every allocation of create and push ----------------------

// A heap's whole state as a caller sees it, to compare before and after a failed push.
struct HeapState {
  // The array and index are compared by address, so a failed push that moved either block would
  // show even if the entries were the same.
  TimeoutEntry* array;
  size_t size, capacity;
  uint32_t* index;
  size_t index_capacity;
  std::vector<std::pair<TimeoutTime, void*>> entries;
  bool operator==(const HeapState&) const = default;
};

HeapState StateOf(const TimeoutHeap* h) {
  HeapState state{h->heap, h->size, h->capacity, h->index, h->index_capacity, {}};
  for (size_t i = 0; i < h->size; ++i)
    state.entries.emplace_back(h->heap[i].expiration, h->heap[i].data);
  return state;
}

struct PushWalk {
  const char* name;
  size_t initial_capacity;
  size_t pushes_before;  // the walked push is the next one
  int allocations;       // what it allocates: the index's growth first, then the array's
};

// The rows cover growth of both blocks from nothing, of the array alone, of the index alone, and
// of both in a heap already in use.
const PushWalk kPushWalks[] = {
    {"the first push into a heap of capacity 0 grows the index and the array", 0, 0, 2},
    {"a full array grows, its index has room", 4, 4, 1},
    {"the index grows, the array has room", 16, 8, 1},
    {"both grow", 16, 16, 2},
};

class TimeoutHeapFailureWalk : public testing::TestWithParam<PushWalk> {};

// Each round builds a fresh heap and lets a later allocation of the push fail, until the push
// succeeds. In a row with two allocations, n = 0 fails the index, n = 1 the array, and n = 2
// succeeds, which makes two failures. At n = 1 the index growth has already been allocated, and
// the heap must still look as it did before.
TEST_P(TimeoutHeapFailureWalk, EachAllocationOfAPushFailsWithTheHeapUnchanged) {
  const PushWalk& walk = GetParam();
  const size_t start = u_allocated_blocks();
  int failures = 0;
  for (long n = 0; n < 10; ++n) {  // fail the n-th allocation from here on, n = 0, 1, ...
    TimeoutHeap* h = timeout_heap_create(walk.initial_capacity);
    ASSERT_NE(nullptr, h);
    for (size_t i = 0; i < walk.pushes_before; ++i)
      ASSERT_EQ(0, timeout_heap_push(h, 100 - i, Token(i + 1)));
    const HeapState before = StateOf(h);
    const size_t blocks = u_allocated_blocks();
    u_fail_allocation_after(n);
    const int result = timeout_heap_push(h, 1, Token(999));
    // Switches the injection off at once, so that a failure still pending after a successful push
    // cannot hit a later allocation, and the retry below can succeed.
    u_fail_allocation_after(-1);
    if (result != 0) {
      ++failures;
      EXPECT_EQ(-1, result);
      EXPECT_TRUE(before == StateOf(h)) << "allocation " << n;
      EXPECT_EQ(blocks, u_allocated_blocks()) << "allocation " << n;
      ASSERT_EQ(0, timeout_heap_push(h, 1, Token(999))) << "the heap still works";
    }
    std::vector<TimeoutTime> keys;
    TimeoutEntry entry;
    while (timeout_heap_pop(h, &entry) == 0) keys.push_back(entry.expiration);
    // Either the walked push or its retry went in, so the count is the same in both cases.
    EXPECT_EQ(walk.pushes_before + 1, keys.size());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    timeout_heap_destroy(h);
    EXPECT_EQ(start, u_allocated_blocks());
    if (result == 0) break;  // it succeeded: every failure point has been walked
  }
  EXPECT_EQ(walk.allocations, failures);
}

INSTANTIATE_TEST_SUITE_P(Pushes, TimeoutHeapFailureWalk, testing::ValuesIn(kPushWalks),
                         [](const testing::TestParamInfo<PushWalk>& param) {
                           // Test names may hold only letters, digits and underscores, so the
                           // row's number is used instead of its descriptive name.
                           return "Case" + std::to_string(param.index);
                         });

TEST(TimeoutHeap, EachAllocationOfCreateFailsWithNullAndNothingLeft) {
  u_free(u_malloc(1));  // the live-block index's first table is an allocation of its own
  const size_t start = u_allocated_blocks();
  int failures = 0;
  // At n = 0 the record fails, at n = 1 the array fails and the record must be freed again, and n
  // = 2 succeeds and ends the loop.
  for (long n = 0; n < 10; ++n) {
    u_fail_allocation_after(n);
    TimeoutHeap* h = timeout_heap_create(8);
    u_fail_allocation_after(-1);
    if (h == nullptr) {
      ++failures;
      EXPECT_EQ(start, u_allocated_blocks()) << "allocation " << n;
      continue;
    }
    timeout_heap_destroy(h);
    break;
  }
  EXPECT_EQ(2, failures) << "the record and the array";
  EXPECT_EQ(start, u_allocated_blocks());
}

}  // namespace
