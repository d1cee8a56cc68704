// Framing, the length table, and the messages the server makes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/registration.hpp"
#include "protocol/wire.hpp"

namespace quorvane::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Kinds 0 to 31 each have a fixed message length; every byte value from 32 to 255 must give an
// empty optional.
TEST(KindLength, TableAndInvalidKinds) {
  const std::size_t expected[32] = {22, 14, 38, 14, 3, 3, 6, 23, 14, 2,  3, 2, 6,  3, 3,  6,
                                    23, 6,  5,  4,  6, 7, 7, 7,  66, 14, 7, 5, 14, 3, 22, 5};
  for (int kind = 0; kind < 32; ++kind) {
    ASSERT_EQ(KindLength(static_cast<std::uint8_t>(kind)), expected[kind]) << kind;
  }
  for (int kind = 32; kind < 256; ++kind) {
    EXPECT_FALSE(KindLength(static_cast<std::uint8_t>(kind)).has_value()) << kind;
  }
}

// Length and kind are checked only for the types where the loop below compares them.
struct ExamineCase {
  const char* name;
  Bytes data;
  UnitType type;
  std::size_t length;  // unit length (needed length when incomplete)
  std::uint8_t kind;
};

// Each envelope's unit length is 2 plus its inner kind's length: inner kind 4 (3 bytes) gives 5,
// inner kind 24 (66 bytes) needs 68, inner kind 31 (5 bytes) gives 7.
TEST(Examine, Cases) {
  const std::vector<ExamineCase> cases = {
      {"plain kind 0 complete", Bytes(22, 0), UnitType::kPlain, 22, 0},
      {"plain kind 2 short", {1, 2, 0, 0}, UnitType::kIncomplete, 38, 2},
      {"kind 31 valid", {1, 31, 0, 0, 0}, UnitType::kPlain, 5, 31},
      {"kind 9 two bytes", {1, 9, 1, 9}, UnitType::kPlain, 2, 9},
      {"kind 32 bad", {1, 32, 0, 0}, UnitType::kBadKind, 0, 32},
      {"kind 127 bad", {1, 127, 0, 0}, UnitType::kBadKind, 0, 127},
      {"kind 128 bad", {1, 128, 0, 0}, UnitType::kBadKind, 0, 128},
      {"kind 255 bad", {1, 255, 0, 0}, UnitType::kBadKind, 0, 255},
      {"quit request", {'/', 'q', 0, 0}, UnitType::kQuit, 2, 0},
      {"shutdown notice form", {'/', 'q', 'u', 'i'}, UnitType::kQuit, 2, 0},
      {"envelope target 113 is a quit", {47, 113, 5, 24}, UnitType::kQuit, 2, 0},
      {"envelope kind 4 complete", {47, 3, 9, 4, 7}, UnitType::kEnvelope, 5, 4},
      {"envelope text incomplete", {47, 5, 0, 24}, UnitType::kIncomplete, 68, 24},
      {"envelope inner 31", {47, 5, 0, 31, 0, 0, 0}, UnitType::kEnvelope, 7, 31},
      {"envelope inner 32 bad", {47, 5, 0, 32}, UnitType::kBadKind, 0, 32},
      {"envelope inner 127 bad", {47, 5, 0, 127}, UnitType::kBadKind, 0, 127},
      {"envelope inner 128 bad", {47, 5, 0, 128}, UnitType::kBadKind, 0, 128},
      {"envelope inner 255 bad", {47, 5, 0, 255}, UnitType::kBadKind, 0, 255},
      {"slot byte 47 makes an envelope", {47, 4, 1, 9}, UnitType::kEnvelope, 4, 9},
  };
  for (const auto& c : cases) {
    const Unit unit = Examine(c.data.data(), c.data.size());
    EXPECT_EQ(unit.type, c.type) << c.name;
    // A bad kind or a quit carries no length the test fixes, and a quit no kind.
    if (c.type != UnitType::kBadKind && c.type != UnitType::kQuit) {
      EXPECT_EQ(unit.length, c.length) << c.name;
    }
    if (c.type != UnitType::kQuit) {
      EXPECT_EQ(unit.kind, c.kind) << c.name;
    }
  }
}

TEST(Examine, EnvelopeTargetIsSignedAndInnerIsInPlace) {
  // The target byte 200 read as signed is 200 - 256 = -56; the inner kind-4 message starts after
  // the two envelope bytes and is 3 bytes long.
  Bytes env = {47, 200, 7, 4, 9};
  const Unit unit = Examine(env.data(), env.size());
  ASSERT_EQ(unit.type, UnitType::kEnvelope);
  EXPECT_EQ(unit.target, -56);
  EXPECT_EQ(unit.inner_offset, 2u);
  EXPECT_EQ(unit.inner_length, 3u);
}

// Runs bytes through an accumulator in the given chunks and records what a
// session would do with them.
std::vector<std::string> Frame(const Bytes& stream, const std::vector<std::size_t>& cuts) {
  Accumulator acc;
  std::vector<std::string> out;
  std::size_t pos = 0;
  // Each cut is the end of a chunk; the stream's size is appended so the last chunk runs to the
  // end.
  std::vector<std::size_t> ends = cuts;
  ends.push_back(stream.size());
  for (std::size_t end : ends) {
    while (pos < end) {
      // A chunk larger than the free receive area goes in over several rounds of the while loop.
      const std::size_t n = std::min(end - pos, acc.ReceiveCapacity());
      std::memcpy(acc.ReceiveArea(), stream.data() + pos, n);
      acc.Commit(n);
      pos += n;
      // Every complete unit is drained before more bytes arrive, as a session would.
      for (;;) {
        const Unit unit = acc.Front();
        if (unit.type == UnitType::kIncomplete) break;
        // A quit or bad kind ends the run at once, so bytes behind it are never framed.
        if (unit.type == UnitType::kQuit) return out.push_back("quit"), out;
        if (unit.type == UnitType::kBadKind)
          return out.push_back("bad " + std::to_string(unit.kind)), out;
        const std::uint8_t* m = acc.FrontData() + unit.inner_offset;
        out.push_back(
            (unit.type == UnitType::kEnvelope ? "env>" + std::to_string(unit.target) + " " : "") +
            std::string(reinterpret_cast<const char*>(m), unit.inner_length));
        // Consuming one unit at a time, then compacting once per receive, frees room at the back
        // for the next Commit.
        acc.Consume(unit.length);
      }
      acc.Compact();
    }
  }
  return out;
}

TEST(Accumulator, EverySplitPointGivesTheSameUnits) {
  Bytes stream;
  auto add = [&](Bytes b) { stream.insert(stream.end(), b.begin(), b.end()); };
  // One message of each kind: slot byte 3, kind byte, and filler kind + 1, so a misframed split
  // shows as different text.
  for (int kind = 0; kind < 32; ++kind) {
    Bytes m(*KindLength(static_cast<std::uint8_t>(kind)), static_cast<std::uint8_t>(kind + 1));
    m[0] = 3;
    m[1] = static_cast<std::uint8_t>(kind);
    add(m);
  }
  Bytes text(66, 'x');
  text[0] = 2;
  text[1] = 24;
  // An envelope for target 5 around a 66-byte kind-24 text, then two 2-byte kind-9 messages, then
  // a quit.
  add({47, 5});
  add(text);
  add({1, 9, 2, 11});
  add({'/', 'q', 'u', 'i', 't'});
  add({1, 4, 0});  // never reached: after the quit

  const auto whole = Frame(stream, {});
  // 32 plain messages, one envelope, two kind-9 messages and the quit: 36 entries.
  ASSERT_EQ(whole.size(), 32u + 1 + 2 + 1);
  EXPECT_EQ(whole.back(), "quit");
  // Every single cut point and byte-at-a-time feeding must give exactly the same entries as the
  // whole stream.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    ASSERT_EQ(Frame(stream, {cut}), whole) << "split at " << cut;
  }
  std::vector<std::size_t> each;
  for (std::size_t i = 1; i < stream.size(); ++i) each.push_back(i);
  EXPECT_EQ(Frame(stream, each), whole) << "byte at a time";
}

TEST(Accumulator, ShortUnitsWaitForTheFourByteThreshold) {
  // A lone 2-byte message is not handled; two of them: the first is.
  EXPECT_TRUE(Frame({1, 9}, {}).empty());
  // A complete 3-byte kind-4 message still waits, being under four bytes.
  EXPECT_TRUE(Frame({1, 4, 0}, {}).empty());
  EXPECT_EQ(Frame({1, 9, 2, 9}, {}).size(), 1u);
  // A bare two-byte quit is also held back.
  EXPECT_TRUE(Frame({'/', 'q'}, {}).empty());
  // A bad kind stops everything behind it; what came before is handled.
  const auto out = Frame({1, 4, 0, 1, 200, 0, 0, 1, 4, 0, 0}, {});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], "bad 200");
}

// A whole 14-byte kind-1 message is handled; the 4 bytes of a 38-byte kind-2 message that follow
// stay incomplete.
TEST(Accumulator, PositionThenPartOfALongMessageWaits) {
  Bytes stream(14, 0);
  stream[1] = 1;
  stream.insert(stream.end(), {1, 2, 0, 0});
  EXPECT_EQ(Frame(stream, {}).size(), 1u);
}

TEST(ServerMessages, ConnectDepartureAndText) {
  // The notice comes from slot byte 0 as kind 24, with its text at byte 2 and zeros after it.
  const auto notice = MakeConnectNotice(12);
  EXPECT_EQ(notice[0], 0);
  EXPECT_EQ(notice[1], 24);
  const std::string text = "User 12 connected.";
  EXPECT_EQ(std::memcmp(notice.data() + 2, text.data(), text.size()), 0);
  for (std::size_t i = 2 + text.size(); i < notice.size(); ++i) EXPECT_EQ(notice[i], 0) << i;

  EXPECT_EQ(MakeDepartureNotice(3), (std::array<std::uint8_t, 2>{3, 9}));
  // The slot is kept as one byte: 300 becomes 300 - 256 = 44.
  EXPECT_EQ(MakeDepartureNotice(300), (std::array<std::uint8_t, 2>{44, 9}));

  // Text is cut so byte 64 holds its last character and byte 65 a zero.
  const std::string long_text(100, 'y');
  const auto say = MakeServerText(long_text.data(), long_text.size());
  EXPECT_EQ(say[0], 0);
  EXPECT_EQ(say[1], 24);
  EXPECT_EQ(say[64], 'y');
  EXPECT_EQ(say[65], 0);
}

}  // namespace
}  // namespace quorvane::wire

namespace quorvane::registration {
namespace {

// memcpy turns the exact bit pattern into a float, NaN and negative zero included.
float FromBits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

TEST(Registration, VersionIsComparedExactly) {
  const std::uint8_t ok[4] = {0xCD, 0xCC, 0xCC, 0x3D};
  EXPECT_TRUE(IsServerVersion(VersionFromBytes(ok)));
  EXPECT_FALSE(IsServerVersion(FromBits(0x3DCCCCCC)));  // the neighbour of 0.1f
  double d = 0.1;
  std::uint8_t dbytes[8];
  std::memcpy(dbytes, &d, 8);
  EXPECT_FALSE(IsServerVersion(VersionFromBytes(dbytes)));  // first half of a double
  EXPECT_FALSE(IsServerVersion(FromBits(0x7FC00000)));      // NaN
  EXPECT_FALSE(IsServerVersion(FromBits(0x80000000)));      // -0.0
}

TEST(Registration, VersionMismatchLines) {
  // Both versions are printed with six decimals.
  EXPECT_EQ(VersionMismatchLine(0.2f), "ServerVersion: 0.100000 != ClientVersion 0.200000");
  EXPECT_EQ(VersionMismatchLine(1.0f), "ServerVersion: 0.100000 != ClientVersion 1.000000");
  // Non-finite and huge values format without overflowing anything.
  EXPECT_NE(VersionMismatchLine(FromBits(0x7F800000)).find("inf"), std::string::npos);
  EXPECT_NE(VersionMismatchLine(FromBits(0x7FC00000)).find("nan"), std::string::npos);
  EXPECT_GT(VersionMismatchLine(FromBits(0x7F7FFFFF)).size(), 70u);
}

TEST(Registration, CapacityMessage) {
  using C = std::array<std::uint8_t, 5>;
  // The capacity is written as decimal digits in five bytes, zero-filled; longer numbers keep only
  // their first five digits, so 123456 gives "12345".
  EXPECT_EQ(MakeCapacityMessage(8), (C{'8', 0, 0, 0, 0}));
  EXPECT_EQ(MakeCapacityMessage(16), (C{'1', '6', 0, 0, 0}));
  EXPECT_EQ(MakeCapacityMessage(1234), (C{'1', '2', '3', '4', 0}));
  EXPECT_EQ(MakeCapacityMessage(12345), (C{'1', '2', '3', '4', '5'}));
  EXPECT_EQ(MakeCapacityMessage(123456), (C{'1', '2', '3', '4', '5'}));
}

TEST(Registration, NameText) {
  Name full{};
  for (auto& b : full) b = 'a';
  EXPECT_EQ(NameText(full).size(), 21u);  // no zero byte: never beyond 21
  Name empty{};
  EXPECT_EQ(NameText(empty), "");
  Name player{'P', 'l', 'a', 'y', 0, 'x'};
  // Text ends at the first zero byte; the 'x' after it is dropped.
  EXPECT_EQ(NameText(player), "Play");
  // The clients' Windows-1252 becomes UTF-8 here, the one place names enter text.
  Name jose{'J', 'o', 's', 0xE9, ' ', 0x80, 0};
  // 0xE9 becomes two UTF-8 bytes and 0x80 becomes the three bytes of the euro sign.
  EXPECT_EQ(NameText(jose), "Jos\xC3\xA9 \xE2\x82\xAC");
}

}  // namespace
}  // namespace quorvane::registration
