#include <gtest/gtest.h>

#include "decompressor/unpack_heap.h"

namespace {

u32 address_of(void* p) { return u32(uintptr_t(p)); }

class UnpackHeap : public ::testing::Test {
 protected:
  void SetUp() override {
    unpack_heap_start = address_of(unpack_heap_area);
    unpack_heap_limit = unpack_heap_start + unpack_heap_size;
    unpack_heap_next = 0;
    unpack_heap_live = 0;
  }
  void TearDown() override {
    unpack_heap_start = unpack_heap_limit = unpack_heap_next = 0;
    unpack_heap_live = 0;
  }
  u32 start() const { return unpack_heap_start; }
};

TEST_F(UnpackHeap, BlocksAreEightAlignedAndBumped) {
  EXPECT_EQ(start() % 8, 0u);
  void* first = heap_alloc(5);
  EXPECT_EQ(address_of(first), start());
  void* second = heap_alloc(1);
  EXPECT_EQ(address_of(second), start() + 8);
  void* empty = heap_alloc(0);
  EXPECT_EQ(address_of(empty), start() + 16);
  EXPECT_EQ(unpack_heap_next, start() + 16);  // a zero-size block leaves next at itself
  EXPECT_EQ(unpack_heap_live, 3);
}

TEST_F(UnpackHeap, ResetsOnlyWhenTheLastBlockIsReleased) {
  void* a = heap_alloc(100);
  void* b = heap_alloc(100);
  heap_free(b);
  EXPECT_EQ(unpack_heap_live, 1);
  EXPECT_NE(unpack_heap_next, start());
  heap_free(a);
  EXPECT_EQ(unpack_heap_live, 0);
  EXPECT_EQ(unpack_heap_next, start());
  EXPECT_EQ(address_of(heap_alloc(8)), start());
}

TEST_F(UnpackHeap, LargestBlockEndsBelowTheLimit) {
  EXPECT_EQ(address_of(heap_alloc(65535)), start());
}

TEST_F(UnpackHeap, ExhaustedWithNothingLiveNeverRecovers) {
  EXPECT_EQ(heap_alloc(65536), nullptr);
  EXPECT_EQ(unpack_heap_next, start() + 65536);  // stored before the limit test
  EXPECT_EQ(unpack_heap_live, 0);
  EXPECT_EQ(heap_alloc(1), nullptr);
  heap_free(nullptr);  // unmatched: live goes to -1, no reset
  EXPECT_EQ(heap_alloc(1), nullptr);
}

TEST_F(UnpackHeap, ExhaustedWithALiveBlockRecoversWhenItIsReleased) {
  void* block = heap_alloc(16);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(heap_alloc(65536), nullptr);
  EXPECT_EQ(heap_alloc(1), nullptr);
  heap_free(block);
  EXPECT_EQ(address_of(heap_alloc(1)), start());
}

TEST_F(UnpackHeap, NegativeSizeChangesNothing) {
  heap_alloc(24);
  const u32 next = unpack_heap_next;
  EXPECT_EQ(heap_alloc(-1), nullptr);
  EXPECT_EQ(unpack_heap_next, next);
  EXPECT_EQ(unpack_heap_live, 1);
}

TEST_F(UnpackHeap, EndPastFourGibFails) {
  unpack_heap_next = 0xFFFFFF00u;
  unpack_heap_limit = 0xFFFFFFF0u;
  EXPECT_EQ(heap_alloc(0x7FFFFFFF), nullptr);
  EXPECT_EQ(unpack_heap_live, 0);
  EXPECT_EQ(heap_alloc(1), nullptr);  // still exhausted: nothing was live
}

// Two oversized requests carry the end past 4 GiB; a wrapped end would lie below the heap and
// the next small request would be handed memory that is not the heap's.
TEST_F(UnpackHeap, EndPastFourGibKeepsTheHeapExhausted) {
  unpack_heap_start = 0x1000000;  // addresses only: the heap never touches its memory
  unpack_heap_limit = unpack_heap_start + unpack_heap_size;
  EXPECT_EQ(heap_alloc(0x7FFFFFF8), nullptr);
  EXPECT_EQ(heap_alloc(0x7FFFFFF8), nullptr);
  EXPECT_EQ(heap_alloc(8), nullptr);
  EXPECT_EQ(unpack_heap_live, 0);
  // The rounding to 8 bytes cannot wrap an exhausted heap back to address 0 either.
  EXPECT_EQ(heap_alloc(0), nullptr);
  EXPECT_EQ(unpack_heap_live, 0);
}

TEST_F(UnpackHeap, NoLimitMeansNoTest) {
  unpack_heap_limit = 0;
  EXPECT_EQ(address_of(heap_alloc(0x20000)), start());
}

}  // namespace
