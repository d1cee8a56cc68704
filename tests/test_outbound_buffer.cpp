// OutboundBuffer keeps the waiting bytes whole and in order however they are
// appended and written, and does not grow while it is written in pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "server/outbound_buffer.hpp"

namespace quorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Step {
  std::size_t append;   // bytes appended (numbered on from the last)
  std::size_t consume;  // then bytes written
};

TEST(OutboundBuffer, WaitingBytesStayWholeAndInOrder) {
  const std::vector<std::vector<Step>> scripts = {
      {{10, 10}, {5, 0}, {0, 5}},             // written whole each time
      {{100, 30}, {100, 30}, {100, 30}},      // written in pieces, sent part dropped on the way
      {{1, 0}, {1, 0}, {1, 3}},               // small appends, one write
      {{4096, 4095}, {4096, 1}, {0, 4096}},   // a byte left behind, then more
      {{0, 0}, {68, 0}, {68, 100}, {0, 36}},  // a write ending inside a message
  };
  for (std::size_t n = 0; n < scripts.size(); ++n) {
    SCOPED_TRACE(n);
    OutboundBuffer buffer;
    Bytes expected;  // what waits, by the model
    std::uint8_t next = 0;
    for (const Step& step : scripts[n]) {
      Bytes chunk(step.append);
      for (auto& b : chunk) b = next++;
      buffer.Append(chunk.data(), chunk.size());
      expected.insert(expected.end(), chunk.begin(), chunk.end());
      ASSERT_EQ(Bytes(buffer.Data(), buffer.Data() + buffer.Size()), expected);
      buffer.Consume(step.consume);
      expected.erase(expected.begin(), expected.begin() + static_cast<long>(step.consume));
      ASSERT_EQ(buffer.Size(), expected.size());
      ASSERT_EQ(Bytes(buffer.Data(), buffer.Data() + buffer.Size()), expected);
      EXPECT_EQ(buffer.Empty(), expected.empty());
    }
  }
}

TEST(OutboundBuffer, StreamWrittenInPiecesDoesNotGrow) {
  // A receiver that always has about 1000 bytes waiting while 100 more
  // arrive and 100 are written, round after round: without dropping the
  // sent front the buffer would grow by 100 bytes a round.
  OutboundBuffer buffer;
  const Bytes message(100, 0x5A);
  for (int i = 0; i < 10; ++i) buffer.Append(message.data(), message.size());
  for (int round = 0; round < 10000; ++round) {
    buffer.Append(message.data(), message.size());
    buffer.Consume(100);
  }
  EXPECT_EQ(buffer.Size(), 1000u);
  EXPECT_LE(buffer.Capacity(), 4096u);
  buffer.Release();
  EXPECT_TRUE(buffer.Empty());
  EXPECT_EQ(buffer.Capacity(), 0u);
}

}  // namespace
}  // namespace quorvane
