// Hostile framing: kind bytes at and past the table's end, plain and inside
// envelopes; streams cut into single bytes, random pieces, or one 64 KB write.
#include <gtest/gtest.h>

#include <random>

#include "harness.hpp"
#include "protocol/wire.hpp"
#include "support.hpp"

namespace quorvane::reliability {
namespace {

using test::TestServer;

// Three registered players in slots 1, 2, 3; each has seen the later ones arrive.
struct Trio {
  explicit Trio(TestServer& s) : a(s.port), b(s.port), c(s.port) {
    ok = a.Register("A") == 1 && b.Register("B") == 2 && c.Register("C") == 3;
    ok = ok && a.Read(132).size() == 132 && b.Read(66).size() == 66;
    ok = ok && s.report.WaitFor("C logged in as User 3");
  }
  RawClient a, b, c;
  bool ok = false;
};

TEST(BadKind, DropsOnlyItsSender) {
  struct Case {
    std::uint8_t kind;
    bool envelope;
  };
  std::vector<Case> cases;
  for (const int kind_value : {31, 32, 127, 128, 255}) {
    const auto kind = static_cast<std::uint8_t>(kind_value);
    cases.push_back({kind, false});
    cases.push_back({kind, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + (c.envelope ? " in an envelope" : " plain"));
    TestServer s(8);
    Trio t(s);
    ASSERT_TRUE(t.ok);
    const Bytes before = TrafficMessage(1, 0, 0, 0);
    const Bytes after = TrafficMessage(1, 0, 1, 0);
    // Five bytes: a whole kind-31 message when the kind is 31.
    Bytes unit = {1, c.kind, 0x31, 0x32, 0x33};
    if (c.envelope) unit.insert(unit.begin(), {wire::kEnvelopeByte, 2});
    Bytes stream = before;
    stream.insert(stream.end(), unit.begin(), unit.end());
    stream.insert(stream.end(), after.begin(), after.end());
    ASSERT_TRUE(t.a.Send(stream));

    const bool good = wire::KindLength(c.kind).has_value();
    const Bytes inner(unit.end() - 5, unit.end());
    if (good) {
      // Relayed like any message: the envelope to B alone, plain to B and C.
      EXPECT_EQ(t.b.Read(22 + 5 + 22), Concat({before, inner, after}));
      EXPECT_EQ(t.c.Read(c.envelope ? 44 : 49),
                c.envelope ? Concat({before, after}) : Concat({before, inner, after}));
      EXPECT_FALSE(t.a.WaitClosed(100ms));
    } else {
      // What came before is relayed; then A is dropped and nothing after it is read.
      for (RawClient* r : {&t.b, &t.c}) EXPECT_EQ(r->Read(24), Concat({before, Bytes{1, 9}}));
      EXPECT_TRUE(t.a.WaitClosed(2s));
      const int signed_kind = static_cast<int>(static_cast<std::int8_t>(c.kind));
      EXPECT_TRUE(s.report.WaitFor("Second byte wrong, buffer[1]=" + std::to_string(signed_kind)));
      EXPECT_TRUE(s.report.WaitFor("A (User: 1) kicked. (protocol error)"));
    }
    // B and C are unaffected.
    const Bytes ping = TrafficMessage(2, 7, 0, 0);
    ASSERT_TRUE(t.b.Send(ping));
    EXPECT_EQ(t.c.Read(ping.size()), ping);
    EXPECT_FALSE(t.b.WaitClosed(50ms));
    EXPECT_FALSE(t.c.WaitClosed(50ms));
  }
}

// A deterministic stream from A (slot 1) of every kind, envelopes to each
// player, to free and negative slots, and what each player must receive.
struct Script {
  Bytes stream;
  Bytes to[4];  // expected bytes per slot 1..3
};

Script MakeScript(std::size_t at_least, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Script s;
  auto random_message = [&](std::uint8_t kind) {
    Bytes m(*wire::KindLength(kind));
    for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    m[0] = static_cast<std::uint8_t>(rng() % 46);  // any slot byte but the envelope's 47
    m[1] = kind;
    if (wire::IsPositionKind(kind)) {
      // Positions stay within 100 units of the origin: the range kinds that
      // follow reach both other players.
      for (int axis = 0; axis < 3; ++axis) {
        const float v = static_cast<float>(static_cast<int>(rng() % 200) - 100);
        std::memcpy(&m[2 + 4 * static_cast<std::size_t>(axis)], &v, 4);
      }
    }
    return m;
  };
  auto add = [&](const Bytes& unit, std::initializer_list<int> receivers, const Bytes& inner) {
    s.stream.insert(s.stream.end(), unit.begin(), unit.end());
    for (int r : receivers) s.to[r].insert(s.to[r].end(), inner.begin(), inner.end());
  };
  while (s.stream.size() < at_least) {
    const auto kind = static_cast<std::uint8_t>(rng() % 32);
    const Bytes m = random_message(kind);
    switch (rng() % 6) {
      case 0: {  // an envelope to A itself, B, C, a free slot or a negative one
        const std::uint8_t targets[] = {1, 2, 3, 7, 200};
        const std::uint8_t target = targets[rng() % 5];
        if (target <= 3) {
          add(Envelope(target, m), {target}, m);
        } else {
          add(Envelope(target, m), {}, m);
        }
        break;
      }
      default:
        if (kind == wire::kKindText) {
          add(m, {1, 2, 3}, m);
        } else {
          add(m, {2, 3}, m);
        }
    }
  }
  // Short messages wait for four bytes: end on a long one.
  const Bytes last = random_message(0);
  add(last, {2, 3}, last);
  return s;
}

TEST(Framing, SplitAndMergedStreamsRelayByteIdentical) {
  enum class Cut { kOneWrite, kSingleBytes, kRandomPieces };
  const struct {
    const char* name;
    Cut cut;
    std::size_t size;
  } cases[] = {
      {"64 KB in one write", Cut::kOneWrite, 64 * 1024},
      {"one byte per write", Cut::kSingleBytes, 6 * 1024},
      {"random pieces", Cut::kRandomPieces, 64 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer s(8);
    Trio t(s);
    ASSERT_TRUE(t.ok);
    const Script script = MakeScript(c.size, 7);
    std::mt19937 rng(11);
    std::size_t writes = 0;
    if (c.cut == Cut::kOneWrite) {
      ASSERT_TRUE(t.a.Send(script.stream));
      writes = 1;
    } else {
      for (std::size_t pos = 0; pos < script.stream.size();) {
        const std::size_t n =
            c.cut == Cut::kSingleBytes
                ? 1
                : std::min<std::size_t>(rng() % 1500 + 1, script.stream.size() - pos);
        ASSERT_TRUE(t.a.Send(script.stream.data() + pos, n));
        pos += n;
        ++writes;
        // Now and then let the server read what is there, so that reads end
        // inside messages.
        if (writes % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    RawClient* players[] = {nullptr, &t.a, &t.b, &t.c};
    int identical = 0;
    for (int slot = 1; slot <= 3; ++slot) {
      const Bytes got = players[slot]->Read(script.to[slot].size(), 10s);
      EXPECT_EQ(got.size(), script.to[slot].size()) << "slot " << slot;
      EXPECT_TRUE(got == script.to[slot]) << "slot " << slot << ": bytes differ";
      if (got == script.to[slot]) ++identical;
      EXPECT_EQ(players[slot]->Read(1, 100ms).size(), 0u) << "slot " << slot << ": extra bytes";
    }
    EXPECT_FALSE(t.a.closed());
    Figure(std::string(c.name) + ": " + std::to_string(script.stream.size()) + " bytes in " +
           std::to_string(writes) + " writes; relayed " + std::to_string(script.to[1].size()) +
           "/" + std::to_string(script.to[2].size()) + "/" + std::to_string(script.to[3].size()) +
           " bytes to slots 1/2/3, byte-identical for " + std::to_string(identical) + " of 3");
  }
}

}  // namespace
}  // namespace quorvane::reliability
