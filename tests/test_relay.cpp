// The relay end to end over loopback: registration, delivery, kicks.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "protocol/wire.hpp"
#include "server/text_gate.hpp"
#include "support.hpp"

namespace quorvane::test {
namespace {

// Registers a client and drains the connect notices of those who follow.
struct Player {
  Player(TestServer& s, const std::string& name) : client(s.port) { slot = client.Register(name); }
  Client client;
  int slot = -1;
};

Bytes ConnectNotice(int slot) {
  const auto n = wire::MakeConnectNotice(slot);
  return Bytes(n.begin(), n.end());
}

TEST(Registration, SuccessGivesSlotCapacityLoginLineAndRow) {
  TestServer s(8);
  Client c(s.port);
  Bytes capacity;
  ASSERT_EQ(c.Register("Player7", &capacity), 1);
  EXPECT_EQ(capacity, (Bytes{'8', 0, 0, 0, 0}));
  ASSERT_TRUE(s.report.WaitFor("Player7 logged in as User 1"));
  ASSERT_TRUE(s.report.WaitRows(1));
  EXPECT_EQ(s.report.Rows(), (std::vector<std::pair<int, std::string>>{{1, "Player7"}}));
  // The start lines name the port the system chose and where to reach it.
  const auto events = s.report.Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 2),
            LoopbackStartLines(s.port));
}

TEST(Registration, FailuresLogTheirLinesAndCloseTheConnection) {
  struct Case {
    const char* name;
    Bytes version;  // empty: close right after the slot byte
    std::vector<std::string> lines;
  } cases[] = {
      {"version 1.0",
       VersionBytes(0x3F800000),
       {"ServerVersion: 0.100000 != ClientVersion 1.000000",
        " (User: 2) kicked. (registration failed)", "Registering User 2 failed."}},
      {"neighbour of 0.1",
       VersionBytes(0x3DCCCCCC),
       {"ServerVersion: 0.100000 != ClientVersion 0.100000",
        " (User: 2) kicked. (registration failed)", "Registering User 2 failed."}},
      {"closes after the slot byte",
       {},
       {" (User: 2) kicked. (registration failed)", "Registering User 2 failed."}},
  };
  for (const auto& c : cases) {
    TestServer s(4);
    Player watcher(s, "W");  // slot 1 taken by the watcher: the case's client gets slot 2
    ASSERT_EQ(watcher.slot, 1);
    Client client(s.port);
    ASSERT_EQ(client.Read(1), Bytes{2}) << c.name;
    if (c.version.empty()) {
      client.socket().close();
    } else {
      client.Write(c.version);
      Bytes rest;
      EXPECT_TRUE(client.WaitClosed(3s, &rest)) << c.name;
      EXPECT_TRUE(rest.empty()) << c.name << ": no capacity message after a refused version";
    }
    const std::vector<std::string>& expected = c.lines;
    ASSERT_TRUE(s.report.WaitFor("Registering User 2 failed.")) << c.name;
    auto events = s.report.Events();
    ASSERT_GE(events.size(), expected.size()) << c.name;
    std::vector<std::string> tail(events.end() - static_cast<long>(expected.size()), events.end());
    EXPECT_EQ(tail, expected) << c.name;
    // The departure notice of the failed slot still reaches the others.
    EXPECT_EQ(watcher.client.Read(2), (Bytes{2, 9})) << c.name;
  }
}

TEST(Registration, FullServerSendsTheMarkerAndASlotIsReused) {
  TestServer s(1);
  Player a(s, "A");
  ASSERT_EQ(a.slot, 1);
  Client extra(s.port);
  Bytes rest;
  EXPECT_EQ(extra.Read(1), Bytes{255});
  EXPECT_TRUE(extra.WaitClosed(3s, &rest));
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(s.report.WaitFor("Server full."));
  a.client.Write({'/', 'q', 'u', 'i'});
  ASSERT_TRUE(s.report.WaitFor("A (User: 1) kicked. (quit)"));
  Player b(s, "B");
  EXPECT_EQ(b.slot, 1);

  TestServer none(0);
  Client refused(none.port);
  EXPECT_EQ(refused.Read(1), Bytes{255});
}

TEST(Registration, SilentConnectionTimesOutWithoutBlockingOthers) {
  ServerLimits limits = TestServer::DefaultLimits();
  limits.registration_deadline = 500ms;
  TestServer s(4, limits);
  Client silent(s.port);
  ASSERT_EQ(silent.Read(1), Bytes{1});
  // Half a version, then nothing: the deadline is not renewed by trickles.
  silent.Write({0xCD, 0xCC, 0xCC});
  Player real(s, "Real");
  EXPECT_EQ(real.slot, 2);
  EXPECT_TRUE(s.report.WaitFor("Real logged in as User 2"));
  EXPECT_TRUE(silent.WaitClosed(3s));
  EXPECT_TRUE(s.report.WaitFor("Registering User 1 failed."));
}

TEST(Registration, NoRelayedByteReachesAClientMidExchange) {
  TestServer s(4);
  Player a(s, "A");
  Client b(s.port);
  ASSERT_EQ(b.Read(1), Bytes{2});
  // A talks while B is half registered.
  for (int i = 0; i < 20; ++i) a.client.Write(Message(1, 0, 22));
  a.client.Write(Message(1, 24, 66));
  ASSERT_EQ(a.client.Read(66).size(), 66u);  // A's own text came back: all handled
  b.Write(VersionBytes(0x3DCCCCCD));
  EXPECT_EQ(b.Read(5), (Bytes{'4', 0, 0, 0, 0}));
  b.Write(NameBytes("B"));
  EXPECT_TRUE(b.Silent());
  EXPECT_EQ(a.client.Read(66), ConnectNotice(2));
}

// Three registered players; each has seen the others' connect notices.
struct Trio {
  explicit Trio(TestServer& s) : a(s, "A"), b(s, "B"), c(s, "C") {
    EXPECT_EQ(a.client.Read(66), ConnectNotice(2));
    EXPECT_EQ(a.client.Read(66), ConnectNotice(3));
    EXPECT_EQ(b.client.Read(66), ConnectNotice(3));
    EXPECT_TRUE(s.report.WaitFor("C logged in as User 3"));
  }
  Player a, b, c;
};

TEST(Delivery, ToOthersToAllAndEnvelopes) {
  TestServer s(8);
  Trio t(s);
  // To the others: never back to the sender; slot byte relayed unchanged.
  const Bytes plain = Message(77, 4, 3);
  t.a.client.Write(Concat({plain, Message(1, 0, 22)}));
  for (Client* r : {&t.b.client, &t.c.client}) {
    EXPECT_EQ(r->Read(3), plain);
    EXPECT_EQ(r->Read(22), Message(1, 0, 22));
  }
  // Text (kind 24) goes to everyone, the sender included.
  const Bytes text = Message(1, 24, 66, 'h');
  t.a.client.Write(text);
  for (Client* r : {&t.a.client, &t.b.client, &t.c.client}) EXPECT_EQ(r->Read(66), text);
  // A directed envelope delivers the inner message to the target only;
  // inside an envelope even a text message reaches the target alone.
  t.a.client.Write(Concat({{47, 3}, text}));
  EXPECT_EQ(t.c.client.Read(66), text);
  // To the sender itself.
  t.a.client.Write(Concat({{47, 1}, Message(1, 6, 6)}));
  EXPECT_EQ(t.a.client.Read(6), Message(1, 6, 6));
  // Free, negative and out-of-table targets deliver nothing, cost nothing.
  t.a.client.Write(
      Concat({{47, 7}, Message(1, 6, 6), {47, 200}, Message(1, 6, 6), {47, 99}, Message(1, 6, 6)}));
  for (Client* r : {&t.a.client, &t.b.client, &t.c.client}) EXPECT_TRUE(r->Silent());
  // Still connected: A's next message arrives.
  t.a.client.Write(Message(1, 10, 3));
  t.a.client.Write(Message(1, 10, 3));
  EXPECT_EQ(t.b.client.Read(3), Message(1, 10, 3));
}

// Text gates are asked in order; the first that drops a text ends it (not
// relayed, not kept), and later gates never see it. Other kinds pass by.
TEST(Delivery, TextGatesDecideInOrderAndOnlyForText) {
  struct Gate : TextGate {
    explicit Gate(std::uint8_t drop_byte) : drop(drop_byte) {}
    TextVerdict OnText(int sender, const std::uint8_t* message, std::size_t length) override {
      seen.push_back({sender, length > 3 ? message[3] : 0});
      return length > 3 && message[3] == drop ? TextVerdict::kDrop : TextVerdict::kRelay;
    }
    std::uint8_t drop;
    std::vector<std::pair<int, std::uint8_t>> seen;  // I/O thread until joined
  };
  TestServer s(8);
  Gate first('x'), second('y');
  s.Run([&] {
    s.server().KeepChat(true);
    s.server().AddTextGate(&first);
    s.server().AddTextGate(&second);
    return 0;
  });
  Trio t(s);
  const Bytes dropped_by_first = Message(1, 24, 66, 'x');
  const Bytes dropped_by_second = Message(1, 24, 66, 'y');
  const Bytes passes = Message(1, 24, 66, 'h');
  const Bytes not_text = Message(1, 4, 3, 'x');
  // A text to one player (in an envelope) passes the same gates.
  const Bytes to_a_dropped = Concat({{47, 1}, dropped_by_first});
  const Bytes to_a_passes = Concat({{47, 1}, Message(1, 24, 66, 'w')});
  t.b.client.Write(
      Concat({dropped_by_first, dropped_by_second, not_text, to_a_dropped, to_a_passes, passes}));
  EXPECT_EQ(t.a.client.Read(3), not_text);
  EXPECT_EQ(t.a.client.Read(66), Message(1, 24, 66, 'w'));
  EXPECT_EQ(t.a.client.Read(66), passes);
  EXPECT_EQ(t.b.client.Read(66), passes);
  const auto [first_seen, second_seen, kept] =
      s.Run([&] { return std::make_tuple(first.seen, second.seen, s.server().Chat()->LastSeq()); });
  using Seen = std::vector<std::pair<int, std::uint8_t>>;
  EXPECT_EQ(first_seen, (Seen{{2, 'x'}, {2, 'y'}, {2, 'x'}, {2, 'w'}, {2, 'h'}}));
  EXPECT_EQ(second_seen, (Seen{{2, 'y'}, {2, 'w'}, {2, 'h'}}));
  EXPECT_EQ(kept, 1u);  // only the text to everyone that passed both
}

TEST(Delivery, PacedBurstsKeepEveryStreamWholeAndInOrder) {
  // 48 receivers and a long pacing interval: once their burst allowance is
  // spent, every receiver is paced, each phase's burst spans several turns
  // of writes, and messages keep arriving while a burst is being written.
  ServerLimits limits = TestServer::DefaultLimits();
  limits.flush_interval = std::chrono::microseconds(5000);
  constexpr int kPlayers = 48;
  constexpr int kSenders = 4;
  constexpr int kPerSender = 150;
  TestServer s(kPlayers, limits);
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < kPlayers; ++i) {
    players.push_back(std::make_unique<Player>(s, "P" + std::to_string(i)));
    ASSERT_EQ(players.back()->slot, i + 1);
  }
  for (int i = 0; i < kPlayers; ++i) {
    // The connect notices of those who registered later.
    ASSERT_EQ(players[static_cast<std::size_t>(i)]->client.Read(66 * (kPlayers - 1 - i)).size(),
              66U * (kPlayers - 1 - i));
  }
  std::vector<std::thread> senders;
  for (int k = 0; k < kSenders; ++k) {
    senders.emplace_back([&, k] {
      for (int seq = 0; seq < kPerSender; ++seq) {
        Bytes m = Message(1, 2, 38);
        m[2] = static_cast<std::uint8_t>(k);
        std::memcpy(&m[3], &seq, 4);
        players[static_cast<std::size_t>(k)]->client.Write(m);
        std::this_thread::sleep_for(200us);
      }
    });
  }
  for (auto& t : senders) t.join();
  for (int i = 0; i < kPlayers; ++i) {
    SCOPED_TRACE("receiver " + std::to_string(i));
    const int streams = i < kSenders ? kSenders - 1 : kSenders;
    const Bytes got =
        players[static_cast<std::size_t>(i)]->client.Read(38U * streams * kPerSender, 5s);
    ASSERT_EQ(got.size(), 38U * streams * kPerSender);
    std::array<int, kSenders> next{};
    for (std::size_t pos = 0; pos < got.size(); pos += 38) {
      const int k = got[pos + 2];
      int seq;
      std::memcpy(&seq, &got[pos + 3], 4);
      ASSERT_TRUE(got[pos] == 1 && got[pos + 1] == 2 && k < kSenders && k != i);
      ASSERT_EQ(seq, next[static_cast<std::size_t>(k)]++);
    }
  }
}

TEST(Delivery, RangeFilterUsesStoredPositions) {
  TestServer s(8);
  Trio t(s);
  // Before any position everyone is at the origin: in range.
  t.a.client.Write(Message(1, 3, 14));
  EXPECT_EQ(t.b.client.Read(14), Message(1, 3, 14));
  EXPECT_EQ(t.c.client.Read(14), Message(1, 3, 14));
  // B exactly at 350, C at 351. Positions are relayed as well.
  t.b.client.Write(Position(2, 350, 0, 0));
  t.c.client.Write(Position(3, 351, 0, 0, 8));
  EXPECT_EQ(t.a.client.Read(14), Position(2, 350, 0, 0));
  EXPECT_EQ(t.a.client.Read(14), Position(3, 351, 0, 0, 8));
  EXPECT_EQ(t.c.client.Read(14), Position(2, 350, 0, 0));
  EXPECT_EQ(t.b.client.Read(14), Position(3, 351, 0, 0, 8));
  for (std::uint8_t kind : {std::uint8_t{3}, std::uint8_t{5}, std::uint8_t{12}}) {
    // A short message waits for four bytes: a kind-0 message pushes it out.
    const Bytes m = Message(1, kind, *wire::KindLength(kind));
    const Bytes push = Message(1, 0, 22);
    t.a.client.Write(Concat({m, push}));
    EXPECT_EQ(t.b.client.Read(m.size() + 22), Concat({m, push})) << int(kind);
    EXPECT_EQ(t.c.client.Read(22), push) << int(kind);
  }
  // Other kinds ignore distance.
  t.a.client.Write(Concat({Message(1, 4, 3), Message(1, 0, 22)}));
  EXPECT_EQ(t.b.client.Read(25).size(), 25u);
  EXPECT_EQ(t.c.client.Read(25).size(), 25u);
  // A position inside an envelope moves the sender, not the target: A to
  // 700 makes B (at 350) exactly in range and C (351) too.
  t.a.client.Write(Concat({{47, 2}, Position(1, 700, 0, 0)}));
  EXPECT_EQ(t.b.client.Read(14), Position(1, 700, 0, 0));
  t.a.client.Write(Message(1, 3, 14));
  EXPECT_EQ(t.b.client.Read(14), Message(1, 3, 14));
  EXPECT_EQ(t.c.client.Read(14), Message(1, 3, 14));
  // A position that arrives in two pieces counts once complete.
  const Bytes far_position = Position(1, 5000, 0, 0);
  t.a.client.Write(Bytes(far_position.begin(), far_position.begin() + 7));
  EXPECT_TRUE(t.b.client.Silent());
  t.a.client.Write(
      Concat({Bytes(far_position.begin() + 7, far_position.end()), Message(1, 3, 14)}));
  EXPECT_EQ(t.b.client.Read(14), far_position);
  EXPECT_TRUE(t.b.client.Silent());  // the kind-3 after it is out of range now
}

TEST(Kick, QuitProtocolErrorAndHalfMessage) {
  struct Case {
    const char* name;
    Bytes tail;              // what A sends after one good message
    const char* extra_line;  // logged before the kick line, or null
    DropReason counted;      // the reason the drop is counted under
  } cases[] = {
      {"quit", {'/', 'q', 'u', 'i', 't', 1, 4, 0}, nullptr, DropReason::kQuit},
      {"bad kind 200",
       {1, 200, 0, 0, 1, 4, 0},
       "Second byte wrong, buffer[1]=-56",
       DropReason::kProtocolError},
      {"bad kind in envelope",
       {47, 2, 1, 127},
       "Second byte wrong, buffer[1]=127",
       DropReason::kProtocolError},
      {"half message then close", {1, 2, 0, 0, 0}, nullptr, DropReason::kClosed},
  };
  for (const auto& c : cases) {
    TestServer s(8);
    Trio t(s);
    t.a.client.Write(Concat({Message(1, 0, 22), c.tail}));
    if (std::string(c.name).starts_with("half"))
      t.a.client.socket().shutdown(asio::socket_base::shutdown_send);
    EXPECT_EQ(t.b.client.Read(22), Message(1, 0, 22)) << c.name;
    EXPECT_EQ(t.b.client.Read(2), (Bytes{1, 9})) << c.name;
    EXPECT_EQ(t.c.client.Read(22), Message(1, 0, 22)) << c.name;
    EXPECT_EQ(t.c.client.Read(2), (Bytes{1, 9})) << c.name;
    EXPECT_TRUE(t.b.client.Silent()) << c.name;
    ASSERT_TRUE(
        s.report.WaitFor(std::string("A (User: 1) kicked. (") + DropReasonText(c.counted) + ")"))
        << c.name;
    if (c.extra_line) {
      const auto events = s.report.Events();
      EXPECT_EQ(events[events.size() - 2], c.extra_line) << c.name;
    }
    EXPECT_TRUE(s.report.WaitRows(2)) << c.name;
    EXPECT_TRUE(t.a.client.WaitClosed()) << c.name;
    const CoreCounters counters = s.Run([&] { return s.server().Counters(); });
    for (std::size_t r = 0; r < counters.drops.size(); ++r) {
      EXPECT_EQ(counters.drops[r], r == static_cast<std::size_t>(c.counted) ? 1u : 0u)
          << c.name << ": drops counted as " << DropReasonLabel(static_cast<DropReason>(r));
    }
  }
}

TEST(Shutdown, EveryRegisteredClientGetsTheNoticeAfterQueuedBytes) {
  TestServer s(8);
  Trio t(s);
  Client registering(s.port);
  ASSERT_EQ(registering.Read(1), Bytes{4});
  t.a.client.Write(Message(1, 0, 22));
  EXPECT_EQ(t.b.client.Read(22), Message(1, 0, 22));
  s.Shutdown();
  for (Client* r : {&t.a.client, &t.b.client, &t.c.client}) {
    Bytes rest;
    EXPECT_TRUE(r->WaitClosed(3s, &rest));
    EXPECT_EQ(rest.size() >= 4 ? Bytes(rest.end() - 4, rest.end()) : rest,
              (Bytes{'/', 'q', 'u', 'i'}));
  }
  Bytes rest;
  EXPECT_TRUE(registering.WaitClosed(3s, &rest));
  EXPECT_TRUE(rest.empty());
}

TEST(SlowConsumer, StalledReceiverIsDroppedAndOthersGetEverything) {
  ServerLimits limits = TestServer::DefaultLimits();
  limits.output_limit = 64 * 1024;
  TestServer s(8, limits);
  Player a(s, "A");
  Player b(s, "B");
  Client stalled_client(s.port, 4096);
  ASSERT_EQ(stalled_client.Register("Stalled"), 3);
  ASSERT_EQ(a.client.Read(66), ConnectNotice(2));
  ASSERT_EQ(a.client.Read(66), ConnectNotice(3));
  ASSERT_EQ(b.client.Read(66), ConnectNotice(3));
  // 1.9 MB from A while Stalled never reads; B reads everything. A stays at
  // most ~30 KB ahead of B's reads, so B is never the slow one however the
  // machine schedules this test's threads.
  constexpr int kMessages = 50000;
  std::atomic<int> read_by_b{0};
  std::thread sender([&] {
    Bytes batch;
    for (int i = 0; i < kMessages; ++i) {
      Bytes m = Message(1, 2, 38);
      std::memcpy(&m[2], &i, 4);
      batch.insert(batch.end(), m.begin(), m.end());
      if (batch.size() >= 38 * 200) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (i - read_by_b.load() > 800 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
        a.client.Write(batch);
        batch.clear();
      }
    }
    a.client.Write(batch);
  });
  Bytes stream;
  int next = 0;
  bool departure_seen = false;
  bool broken = false;
  std::size_t pos = 0;
  while (next < kMessages && !broken) {
    Bytes more = b.client.ReadSome(65536, 5s);
    if (more.empty()) break;
    stream.insert(stream.end(), more.begin(), more.end());
    while (stream.size() - pos >= 2) {
      if (stream[pos] == 3 && stream[pos + 1] == 9) {
        departure_seen = true;
        pos += 2;
        continue;
      }
      if (stream.size() - pos < 38) break;
      int seq;
      std::memcpy(&seq, &stream[pos + 2], 4);
      if (stream[pos] != 1 || stream[pos + 1] != 2 || seq != next) {
        broken = true;
        break;
      }
      ++next;
      read_by_b.store(next);
      pos += 38;
    }
  }
  sender.join();
  EXPECT_FALSE(broken) << "torn, lost or reordered at message " << next;
  EXPECT_EQ(next, kMessages);
  EXPECT_TRUE(departure_seen);
  EXPECT_TRUE(s.report.WaitForPart("User 3 is too slow"));
  // Over its output limit or too far behind, whichever the machine's pace meets first.
  EXPECT_TRUE(s.report.WaitForPart("Stalled (User: 3) kicked. ("));
}

// A receiver that passes its output limit during a delivery is dropped after
// that delivery: the players after it in the table get the message first and
// the departure notice after it, never the other way round.
TEST(SlowConsumer, OverLimitReceiverIsDroppedAfterTheDeliveryThatFoundIt) {
  ServerLimits limits = TestServer::DefaultLimits();
  limits.output_limit = 200;
  TestServer s(8, limits);
  Trio t(s);
  const auto text = wire::MakeServerText("over", 4);
  const int length = static_cast<int>(text.size());
  s.Run([&] {
    // Three texts fill B's queue to 198 of 200 bytes within one handler (no
    // write in between); the text to everyone passes B's limit.
    for (int i = 0; i < 3; ++i) s.server().SendToUser(2, text.data(), length);
    return s.server().SendToAll(text.data(), length);
  });
  const Bytes text_bytes(text.begin(), text.end());
  for (Player* p : {&t.a, &t.c}) {
    EXPECT_EQ(p->client.Read(66), text_bytes) << p->slot;
    EXPECT_EQ(p->client.Read(2), (Bytes{2, 9})) << p->slot;
  }
  EXPECT_TRUE(
      s.report.WaitFor("User 2 is too slow: more than 200 bytes wait to be sent; dropping."));
  EXPECT_TRUE(s.report.WaitFor("B (User: 2) kicked. (over the memory cap)"));
  const auto events = s.report.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "B (User: 2) kicked. (over the memory cap)"),
            1);
  const CoreCounters counters = s.Run([&] { return s.server().Counters(); });
  EXPECT_EQ(counters.drops[static_cast<std::size_t>(DropReason::kOutputLimit)], 1u);
}

}  // namespace
}  // namespace quorvane::test
