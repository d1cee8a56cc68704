// HandlerMemory hands out its one block to one operation at a time.
#include <gtest/gtest.h>

#include <cstdint>

#include "server/handler_memory.hpp"

namespace quorvane {
namespace {

TEST(HandlerMemory, OneBlockForOneOperationAtATimeTheHeapOtherwise) {
  HandlerMemory memory;
  HandlerAllocator<std::uint64_t> words(memory);

  std::uint64_t* first = words.allocate(4);
  std::uint64_t* second = words.allocate(4);  // the block is taken: heap
  EXPECT_NE(first, second);
  first[0] = 1;
  second[0] = 2;
  EXPECT_EQ(first[0], 1u);
  words.deallocate(second, 4);
  words.deallocate(first, 4);

  std::uint64_t* again = words.allocate(4);  // given back: the same block
  EXPECT_EQ(again, first);
  std::uint64_t* large = words.allocate(1000);  // too large for the block
  EXPECT_NE(large, first);
  words.deallocate(large, 1000);
  words.deallocate(again, 4);

  // Rebound allocators share the block.
  HandlerAllocator<char> bytes(words);
  EXPECT_TRUE(bytes == words);
  char* c = bytes.allocate(8);
  EXPECT_EQ(static_cast<void*>(c), static_cast<void*>(first));
  bytes.deallocate(c, 8);
}

}  // namespace
}  // namespace quorvane
