// The user table: slot allocation and the range filter's distance.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include "platform/asio.hpp"

#include "server/connection.hpp"
#include "server/user_table.hpp"

namespace quorvane {
namespace {

// The static counter gives every connection in the test program a distinct id, starting at 1 and
// never reused across tests.
std::shared_ptr<Connection> NewConnection(asio::io_context& io) {
  static std::uint64_t id = 0;
  Socket socket(io.get_executor(),
                asio::ip::tcp::v4());  // opened: moving a never-opened socket trips a false
                                       // -Wmaybe-uninitialized in Boost 1.74
  return std::make_shared<Connection>(std::move(socket), ++id);
}

TEST(UserTable, LowestFreeSlotAndSlotZeroNeverGiven) {
  asio::io_context io;
  // Slot 0 is never handed out, so a table of 3 has two player slots; TakeSlot returns the lowest
  // free one, then -1 once both are taken.
  UserTable table(3);  // MAXUSERS 2
  EXPECT_EQ(table.TakeSlot(NewConnection(io)), 1);
  EXPECT_EQ(table.TakeSlot(NewConnection(io)), 2);
  EXPECT_EQ(table.TakeSlot(NewConnection(io)), -1);
  EXPECT_FALSE(table.IsOccupied(0));
  // Freeing slot 1 while slot 2 stays taken makes 1 the lowest free slot again, so the next
  // TakeSlot reuses it.
  table.ClearSlot(1);
  EXPECT_FALSE(table.IsOccupied(1));
  EXPECT_EQ(table.TakeSlot(NewConnection(io)), 1);
  // A taken slot is occupied but no delivery target until registered, and
  // starts at the origin with an all-zero name.
  EXPECT_TRUE(table.IsOccupied(1));
  EXPECT_FALSE(table.IsRegistered(1));
  EXPECT_EQ(table.GetSlot(1)->GetX(), 0.0f);
  EXPECT_EQ(table.GetSlot(1)->name, registration::Name{});
  // Both slots are still at the origin, so their distance is exactly zero.
  EXPECT_EQ(table.Distance(1, 2), 0.0);
}

TEST(UserTable, DegenerateSizesAndOutOfRangeSlots) {
  asio::io_context io;
  // Sizes 1, 0 and negative leave no slot above 0, so both lookups must report -1 rather than
  // index out of the table.
  for (int n : {1, 0, -5}) {
    UserTable table(n);
    EXPECT_EQ(table.FindFreeSlot(), -1) << n;
    EXPECT_EQ(table.TakeSlot(NewConnection(io)), -1) << n;
  }
  UserTable table(4);
  // Below zero and at or past the size: not occupied, no slot pointer, and clearing changes
  // nothing.
  for (int slot : {-1, 4, 1000}) {
    EXPECT_FALSE(table.IsOccupied(slot));
    EXPECT_EQ(table.GetSlot(slot), nullptr);
    table.ClearSlot(slot);  // harmless
  }
}

TEST(UserTable, NameIsStoredByteForByte) {
  asio::io_context io;
  UserTable table(2);
  ASSERT_EQ(table.TakeSlot(NewConnection(io)), 1);
  // The zero in the middle, the 0xFF, the escape byte and a high byte at index 20 make any copy
  // that stops at a zero or filters bytes fail the round trip.
  registration::Name in{'A', 'b', 0, 0xFF, 0x1B, 7};
  in[20] = 0x80;
  table.GetSlot(1)->SetName(in);
  registration::Name out{};
  table.GetSlot(1)->GetName(out);
  EXPECT_EQ(out, in);
}

TEST(Distance, Table) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float a[3], b[3];
    double expected;
  } cases[] = {
      {{0, 0, 0}, {350, 0, 0}, 350.0},
      {{0, 0, 0}, {0, 350, 0}, 350.0},
      {{0, 0, 0}, {0, 0, 350}, 350.0},
      {{3, 4, 0}, {0, 0, 0}, 5.0},
      {{0, 3, 4}, {0, 0, 0}, 5.0},
      {{-1, -1, -1}, {-1, -1, -1}, 0.0},
      {{inf, 0, 0}, {0, 0, 0}, std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    // Exact equality: the 3-4-5 triangles must come out as exactly 5.0.
    EXPECT_EQ(PositionDistance(c.a[0], c.a[1], c.a[2], c.b[0], c.b[1], c.b[2]), c.expected);
  }
  EXPECT_TRUE(std::isnan(PositionDistance(nan, 0, 0, 0, 0, 0)));
  EXPECT_TRUE(std::isnan(PositionDistance(0, 0, 0, 0, nan, 0)));
  // Just past 350 on one axis must compare as farther than 350.
  EXPECT_GT(PositionDistance(0, 0, 0, 351, 0, 0), 350.0);
}

}  // namespace
}  // namespace quorvane
