// The emulator's timeout heap: ordering and lazy cancellation, and where it differs from the
// library's heap (plain free without a callback, freed_count by peek and pop, destroy
// releases no data).
#include "lagbox_heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct Released {
  std::vector<void*> data;
  static void Record(void* user_data, void* data) {
    static_cast<Released*>(user_data)->data.push_back(data);
  }
};

class LagboxHeap : public testing::Test {
 protected:
  void SetUp() override {
    h_ = timeout_heap_create(0);
    ASSERT_NE(nullptr, h_);
  }
  void TearDown() override { timeout_heap_destroy(h_); }
  void* Tag(uintptr_t i) { return reinterpret_cast<void*>(i); }
  TimeoutHeap* h_ = nullptr;
};

TEST_F(LagboxHeap, PopsInKeyOrderAndGrowsByDoubling) {
  const TimeoutTime keys[] = {5, 3, 3, 1, UINT64_C(1) << 63};
  const size_t capacities[] = {1, 2, 4, 4, 8};
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_EQ(0, timeout_heap_push(h_, keys[i], Tag(i + 1)));
    EXPECT_EQ(capacities[i], h_->capacity);
  }
  std::vector<TimeoutTime> popped;
  TimeoutEntry e{};
  while (timeout_heap_pop(h_, &e) == 0) {
    EXPECT_EQ(0, e.deleted);
    popped.push_back(e.expiration);
  }
  EXPECT_EQ((std::vector<TimeoutTime>{1, 3, 3, 5, UINT64_C(1) << 63}), popped);
  EXPECT_EQ(0u, h_->size);
}

// Equal keys: an entry never rises above an equal one, a moved-down entry never sinks below
// an equal child, and of two equal children the left one moves up. The tags show which
// of the equal entries each pop returns.
TEST_F(LagboxHeap, EqualKeysLeaveInTheOrderTheSiftRulesGive) {
  struct Case {
    std::vector<TimeoutTime> keys;  // pushed in this order, tagged 1, 2, ...
    std::vector<uintptr_t> popped;  // tags in pop order
  };
  const Case cases[] = {
      {{5, 5}, {1, 2}},
      {{1, 2, 2, 2, 2}, {1, 5, 4, 3, 2}},
      {{1, 5, 5, 9}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    TimeoutHeap* h = timeout_heap_create(16);
    ASSERT_NE(nullptr, h);
    for (size_t i = 0; i < c.keys.size(); ++i)
      ASSERT_EQ(0, timeout_heap_push(h, c.keys[i], Tag(i + 1)));
    std::vector<uintptr_t> popped;
    TimeoutEntry e{};
    while (timeout_heap_pop(h, &e) == 0) popped.push_back(reinterpret_cast<uintptr_t>(e.data));
    EXPECT_EQ(c.popped, popped) << "first key " << c.keys[0] << ", " << c.keys.size() << " keys";
    timeout_heap_destroy(h);
  }
}

TEST_F(LagboxHeap, PeekAndPopDiscardCancelledRootsThroughTheCallbackAndCountThem) {
  Released released;
  timeout_heap_set_free_callback(h_, &released, Released::Record);
  for (uintptr_t k = 1; k <= 4; ++k) ASSERT_EQ(0, timeout_heap_push(h_, k, Tag(k)));
  ASSERT_EQ(0, timeout_heap_cancel(h_, 1, Tag(1)));
  TimeoutEntry e{};
  ASSERT_EQ(0, timeout_heap_peek(h_, &e));
  EXPECT_EQ(2u, e.expiration);
  EXPECT_EQ(3u, h_->size);
  EXPECT_EQ(1u, h_->freed_count);

  ASSERT_EQ(0, timeout_heap_cancel(h_, 2, Tag(2)));
  ASSERT_EQ(0, timeout_heap_cancel(h_, 3, Tag(3)));
  ASSERT_EQ(0, timeout_heap_pop(h_, &e));  // discards 2 and 3, pops 4
  EXPECT_EQ(4u, e.expiration);
  EXPECT_EQ(3u, h_->freed_count);
  EXPECT_EQ((std::vector<void*>{Tag(1), Tag(2), Tag(3)}), released.data);
  EXPECT_EQ(-1, timeout_heap_peek(h_, &e));
}

TEST_F(LagboxHeap, WithoutACallbackDiscardedDataAreFreed) {
  // Leak checking (ASan) is the witness: the blocks must be freed by the heap itself.
  for (TimeoutTime k = 1; k <= 3; ++k) {
    void* block = malloc(32);
    ASSERT_EQ(0, timeout_heap_push(h_, k, block));
    ASSERT_EQ(0, timeout_heap_cancel(h_, k, block));
  }
  TimeoutEntry e{};
  EXPECT_EQ(-1, timeout_heap_peek(h_, &e));
  EXPECT_EQ(0u, h_->size);
  EXPECT_EQ(3u, h_->freed_count);
}

TEST_F(LagboxHeap, CancelMatchesKeyAndDataAndMarksTheFirstMatchOnly) {
  ASSERT_EQ(0, timeout_heap_push(h_, 7, Tag(1)));
  ASSERT_EQ(0, timeout_heap_push(h_, 7, Tag(1)));
  EXPECT_EQ(-1, timeout_heap_cancel(h_, 8, Tag(1)));  // right data, wrong key
  EXPECT_EQ(-1, timeout_heap_cancel(h_, 7, Tag(2)));
  EXPECT_EQ(0, timeout_heap_cancel(h_, 7, Tag(1)));
  EXPECT_EQ(0, timeout_heap_cancel(h_, 7, Tag(1)));  // already marked: found again
  EXPECT_EQ(1, h_->heap[0].deleted);
  EXPECT_EQ(0, h_->heap[1].deleted);
  EXPECT_EQ(2u, h_->size);

  Released released;
  timeout_heap_set_free_callback(h_, &released, Released::Record);
  TimeoutEntry e{};
  ASSERT_EQ(0, timeout_heap_pop(h_, &e));  // the unmarked twin
  EXPECT_EQ(1u, released.data.size());
  EXPECT_EQ(-1, timeout_heap_cancel(h_, 7, Tag(1)));
}

TEST_F(LagboxHeap, DestroyReleasesNoData) {
  Released released;
  timeout_heap_set_free_callback(h_, &released, Released::Record);
  ASSERT_EQ(0, timeout_heap_push(h_, 1, Tag(1)));
  ASSERT_EQ(0, timeout_heap_push(h_, 2, Tag(2)));
  ASSERT_EQ(0, timeout_heap_cancel(h_, 2, Tag(2)));
  timeout_heap_destroy(h_);
  h_ = nullptr;
  EXPECT_TRUE(released.data.empty());
}

TEST(LagboxHeapNull, NullHeapIsIgnoredOrRefused) {
  timeout_heap_destroy(nullptr);
  timeout_heap_set_free_callback(nullptr, nullptr, nullptr);
  EXPECT_EQ(-1, timeout_heap_push(nullptr, 1, nullptr));
  EXPECT_EQ(-1, timeout_heap_cancel(nullptr, 1, nullptr));
  TimeoutHeap* h = timeout_heap_create(16);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(16u, h->capacity);
  EXPECT_EQ(0u, h->freed_count);
  timeout_heap_destroy(h);
}

}  // namespace
