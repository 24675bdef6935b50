// The parser's allocator keeps RapidJSON's allocator contract, but throws where that one
// returns null.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "ThrowingAllocator.h"

namespace {

using vulfix::CThrowingAllocator;

TEST(ThrowingAllocatorTest, KeepsTheAllocatorContract) {
  CThrowingAllocator allocator;
  EXPECT_TRUE(CThrowingAllocator::kNeedFree);
  EXPECT_EQ(allocator.Malloc(0), nullptr) << "a zero-size block is null, as in CrtAllocator";

  // A null block with an old size of 0 makes Realloc act as a first allocation.
  auto* pBlock = static_cast<char*>(allocator.Realloc(nullptr, 0, 8));
  ASSERT_NE(pBlock, nullptr);
  // Eight bytes are the seven letters plus the terminating NUL, which EXPECT_STREQ needs after the
  // block has grown from 8 bytes to 1 MiB.
  std::memcpy(pBlock, "rapidjs", 8);
  pBlock = static_cast<char*>(allocator.Realloc(pBlock, 8, 1 << 20));
  ASSERT_NE(pBlock, nullptr);
  EXPECT_STREQ(pBlock, "rapidjs") << "growing keeps the contents";
  // This call gives the block back, so no Free follows; another one would release it twice.
  EXPECT_EQ(allocator.Realloc(pBlock, 1 << 20, 0), nullptr) << "resizing to 0 frees";
  CThrowingAllocator::Free(allocator.Malloc(16));
  CThrowingAllocator::Free(nullptr);
}

TEST(ThrowingAllocatorTest, ThrowsWhenMemoryRunsOut) {
  CThrowingAllocator allocator;
  const std::size_t nHuge = std::numeric_limits<std::size_t>::max() / 2;
  // Each result is stored where the optimiser must keep it, as the parser keeps and writes its
  // blocks: an allocation whose result nothing reads may be left out, and then it cannot fail.
  void* volatile pKept = nullptr;
  EXPECT_THROW(pKept = allocator.Malloc(nHuge), std::bad_alloc);
  CThrowingAllocator::Free(pKept);  // null, unless the allocation wrongly succeeded
  void* pBlock = allocator.Malloc(16);
  EXPECT_THROW(pKept = allocator.Realloc(pBlock, 16, nHuge), std::bad_alloc);
  CThrowingAllocator::Free(pBlock);  // a failed resize leaves the block with its owner
}

}  // namespace
