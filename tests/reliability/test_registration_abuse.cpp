// Hostile registrations: handshakes that never finish, a full server under
// a crowd, and version and name bytes chosen to break parsers and logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "app/log_text.hpp"
#include "harness.hpp"
#include "protocol/code_page.hpp"
#include "protocol/registration.hpp"
#include "support.hpp"

namespace quorvane::reliability {
namespace {

using test::TestServer;

constexpr std::uint32_t kGoodVersion = registration::kServerVersionBits;

int Count(const std::vector<std::string>& events, const std::string& prefix) {
  return static_cast<int>(std::count_if(
      events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

// A connection that stops halfway through the exchange: it sends its bytes
// all at once (interval 0) or one byte per interval, and never finishes.
struct Stall {
  const char* name;
  Bytes bytes;
  milliseconds interval;
  bool capacity_expected;  // the bytes complete the version
};

TEST(HalfRegistration, StuckHandshakesCloseAtTheDeadlineWhileRealClientsGetIn) {
  const Bytes full = Concat({VersionBytes(kGoodVersion), NameBytes("Slowpoke")});
  const Stall stalls[] = {
      {"silent", {}, 0ms, false},
      {"3 of 4 version bytes", {0xCD, 0xCC, 0xCC}, 0ms, false},
      {"20 of 21 name bytes", Bytes(full.begin(), full.end() - 1), 0ms, true},
      {"one byte every 2 s", full, 2000ms, false},
      {"one byte every 300 ms", full, 300ms, true},
  };
  constexpr int kEach = 4;
  ServerLimits limits = TestServer::DefaultLimits();  // registration deadline 2 s
  limits.max_registering_per_address = 64;            // as if from many addresses
  TestServer s(40, limits);
  const auto deadline = s.server().Limits().registration_deadline;

  struct Stuck {
    const Stall* stall;
    RawClient client;
    Clock::time_point start;
    std::size_t sent = 0;
    Clock::time_point next_byte;
    Bytes received;
    std::optional<milliseconds> closed_after;
  };
  std::vector<Stuck> stuck;
  for (const auto& stall : stalls) {
    for (int i = 0; i < kEach; ++i) {
      const auto start = Clock::now();
      RawClient client(s.port);
      ASSERT_EQ(client.Read(1).size(), 1u) << stall.name;
      stuck.push_back({&stall, std::move(client), start, 0, start, {}, std::nullopt});
    }
  }
  // One thread plays every stuck client: sends its bytes on schedule and
  // notes when the server closes it. After its first pass every stuck
  // client has sent what it sends at once.
  std::promise<void> first_pass;
  std::thread driver([&] {
    const auto give_up = Clock::now() + deadline + 5s;
    for (bool open = true, first = true; open && Clock::now() < give_up; first = false) {
      open = false;
      for (auto& c : stuck) {
        if (c.closed_after) continue;
        open = true;
        const Bytes& script = c.stall->bytes;
        if (c.sent < script.size() && Clock::now() >= c.next_byte) {
          const std::size_t n = c.stall->interval == 0ms ? script.size() : 1;
          c.client.Send(script.data() + c.sent, n, 100ms);
          c.sent += n;
          c.next_byte = Clock::now() + c.stall->interval;
        }
        c.client.ReadSome(c.received, 64, 0ms);
        if (c.client.closed()) {
          c.closed_after = std::chrono::duration_cast<milliseconds>(Clock::now() - c.start);
        }
      }
      if (first) first_pass.set_value();
      std::this_thread::sleep_for(5ms);
    }
  });

  // Meanwhile, once the stuck clients have sent their bytes, two real
  // clients register and talk; every step has 1 s.
  first_pass.get_future().wait();
  const auto t0 = Clock::now();
  RawClient a(s.port);
  const int slot_a = a.Register("RealA", nullptr, 1s);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
  RawClient b(s.port);
  const int slot_b = b.Register("RealB", nullptr, 1s);
  EXPECT_EQ(slot_a, 5 * kEach + 1);
  EXPECT_EQ(slot_b, 5 * kEach + 2);
  ASSERT_TRUE(s.report.WaitFor("RealB logged in as User " + std::to_string(slot_b)));
  const Bytes hello = TrafficMessage(static_cast<std::uint8_t>(slot_a), 2, 0, 0);
  EXPECT_TRUE(a.Send(hello));
  EXPECT_EQ(b.Read(hello.size(), 1s), hello);
  driver.join();

  milliseconds earliest = 1h, latest = 0ms;
  for (const auto& c : stuck) {
    ASSERT_TRUE(c.closed_after.has_value()) << c.stall->name << ": never closed";
    // Not before the deadline (less a margin for the clocks), and closed.
    EXPECT_GE(*c.closed_after, deadline - 200ms) << c.stall->name;
    earliest = std::min(earliest, *c.closed_after);
    latest = std::max(latest, *c.closed_after);
    const Bytes capacity = c.stall->capacity_expected ? Bytes{'4', '0', 0, 0, 0} : Bytes{};
    EXPECT_EQ(c.received, capacity) << c.stall->name;
  }
  // Every stuck slot failed once and its departure reached the real players.
  ASSERT_TRUE(s.report.WaitFor("RealB logged in as User " + std::to_string(slot_b)));
  const auto events = s.report.Events();
  EXPECT_EQ(Count(events, "Registering User "), 5 * kEach);
  EXPECT_EQ(Count(events, " (User: "), 5 * kEach);
  StreamChecker seen_by_b;
  Bytes piece;
  while (seen_by_b.departures().size() < 5 * kEach && b.ReadSome(piece, 4096, 3s) > 0) {
    seen_by_b.Feed(piece);
    piece.clear();
  }
  EXPECT_EQ(seen_by_b.departures().size(), 5u * kEach);
  EXPECT_EQ(seen_by_b.problems(), 0u);
  Figure("real client registered in " + std::to_string(took.count()) + " ms beside " +
         std::to_string(stuck.size()) + " stuck handshakes; they closed after " +
         std::to_string(earliest.count()) + ".." + std::to_string(latest.count()) +
         " ms (deadline " + std::to_string(deadline.count()) + " ms)");
}

TEST(HalfRegistration, BeyondTheCeilingConnectionsWaitUntilStalledExchangesGiveWay) {
  // 12 silent handshakes against a ceiling of 8, arriving at once: 8
  // exchanges run (their slot bytes go out), 4 connections wait with nothing
  // sent; once the running ones have stalled for the stall time, the 4
  // oldest give way and the 4 waiting ones are served.
  ServerLimits limits = TestServer::DefaultLimits();
  limits.registration_deadline = 60s;  // only admission can end these
  limits.max_registering = 8;
  limits.max_registering_per_address = 12;  // as if from many addresses
  TestServer s(64, limits);
  std::vector<RawClient> silent;
  for (int i = 0; i < 12; ++i) silent.emplace_back(s.port);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(silent[static_cast<std::size_t>(i)].Read(1, 2s),
              Bytes{static_cast<std::uint8_t>(i + 1)})
        << i;
  }
  // Each waiting connection is served only after a running exchange has
  // given way: its failure is reported before the slot byte goes out.
  for (int i = 8; i < 12; ++i) {
    EXPECT_EQ(silent[static_cast<std::size_t>(i)].Read(1, 3s),
              Bytes{static_cast<std::uint8_t>(i + 1)})
        << i;
    EXPECT_GE(Count(s.report.Events(), "Registering User "), i - 7) << i << ": served early";
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(silent[static_cast<std::size_t>(i)].WaitClosed(2s)) << i << ": did not give way";
  }
  for (int i = 4; i < 8; ++i) {
    EXPECT_FALSE(silent[static_cast<std::size_t>(i)].WaitClosed(100ms))
        << i << ": gave way needlessly";
  }
  EXPECT_TRUE(s.report.WaitFor("Registering User 4 failed."));
  EXPECT_EQ(Count(s.report.Events(), "Registering User "), 4);
}

// ---------------------------------------------------------------------------
// Slots held without registering

// A connection that holds a slot and never registers: it sends its bytes all
// at once (interval 0) or one byte per interval.
struct Holder {
  const char* name;
  Bytes bytes;
  milliseconds interval;
};

constexpr milliseconds kStall = 300ms;  // the stall time, shortened

// Sends every holder's bytes on schedule until stop: one thread plays them all.
class HolderDriver {
 public:
  HolderDriver(const Holder& holder, std::vector<RawClient>& clients)
      : thread_([this, &holder, &clients] {
          std::vector<std::size_t> sent(clients.size(), 0);
          while (!stop_) {
            for (std::size_t i = 0; i < clients.size(); ++i) {
              if (sent[i] >= holder.bytes.size()) continue;
              const std::size_t n = holder.interval == 0ms ? holder.bytes.size() - sent[i] : 1;
              clients[i].Send(holder.bytes.data() + sent[i], n, 100ms);
              sent[i] += n;
            }
            std::unique_lock lock(mutex_);
            woken_.wait_for(lock, holder.interval == 0ms ? 1h : holder.interval,
                            [this] { return stop_.load(); });
          }
        }) {}
  ~HolderDriver() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    woken_.notify_all();
    thread_.join();
  }
  HolderDriver(const HolderDriver&) = delete;
  HolderDriver& operator=(const HolderDriver&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable woken_;
  std::thread thread_;
};

TEST(SlotHolders, ANewcomerTakesOverTheSlotOfAStalledExchange) {
  // Tricklers send a version and 20 of 21 name bytes, one byte every third
  // of the stall time: bytes keep arriving, but after the version no step
  // completes. Bytes are no progress; only a completed step is.
  const Holder holders[] = {
      {"silent", {}, 0ms},
      {"3 of 4 version bytes", {0xCD, 0xCC, 0xCC}, 0ms},
      {"one byte every third of the stall time",
       Concat({VersionBytes(kGoodVersion), Bytes(20, 'T')}), kStall / 3},
  };
  constexpr int kUsers = 16;
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.name);
    ServerLimits limits = TestServer::DefaultLimits();
    limits.registration_deadline = 60s;  // only a take-over ends a holder
    limits.stall_time = kStall;
    TestServer s(kUsers, limits);
    RawClient player(s.port);
    ASSERT_EQ(player.Register("Player"), 1);
    // The other 15 slots: four holders an address (the most one address
    // may have in progress), from 127.0.0.2 up.
    std::vector<RawClient> held;
    for (int slot = 2; slot <= kUsers; ++slot) {
      held.emplace_back(s.port, 0, 0x7F000002u + static_cast<std::uint32_t>(slot - 2) / 4);
      ASSERT_EQ(held.back().Read(1), Bytes{static_cast<std::uint8_t>(slot)});
    }
    HolderDriver driver(holder, held);

    const auto start = Clock::now();
    RawClient newcomer(s.port);
    const int slot = newcomer.Register("Newcomer", nullptr, 5s);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    ASSERT_GE(slot, 2) << "the newcomer was refused";
    ASSERT_LE(slot, kUsers);
    EXPECT_TRUE(s.report.WaitFor("Newcomer logged in as User " + std::to_string(slot)));
    // The holder of that slot, and only it, was closed, in one line.
    EXPECT_TRUE(held[static_cast<std::size_t>(slot - 2)].WaitClosed(2s));
    EXPECT_TRUE(s.report.WaitFor("Registering User " + std::to_string(slot) +
                                 " failed: no step completed for 300 ms; its slot went to a "
                                 "newcomer."));
    EXPECT_EQ(Count(s.report.Events(), "Registering User "), 1);
    EXPECT_EQ(Count(s.report.Events(), "Server full."), 0);
    // The player sees the newcomer arrive and hears it.
    const Bytes hello = TrafficMessage(static_cast<std::uint8_t>(slot), 2, 0, 0);
    EXPECT_TRUE(newcomer.Send(hello));
    StreamChecker seen(true);
    Bytes piece;
    while (seen.TotalTraffic() == 0 && player.ReadSome(piece, 4096, 2s) > 0) {
      seen.Feed(piece);
      piece.clear();
    }
    EXPECT_EQ(seen.connect_notices(), std::vector<int>{slot});
    EXPECT_EQ(seen.Received(static_cast<std::uint8_t>(slot)), 1u);
    EXPECT_EQ(seen.problems(), 0u) << ::testing::PrintToString(seen.problem_texts());
    Figure(std::string(holder.name) + ": newcomer registered " + std::to_string(took.count()) +
           " ms after arriving at a table held by 15 of them (stall time " +
           std::to_string(kStall.count()) + " ms)");
  }
}

TEST(SlotHolders, OneAddressHasAtMostFourRegistrationsInProgress) {
  TestServer s(16);
  constexpr std::uint32_t kAttacker = 0x7F000009;  // 127.0.0.9
  std::vector<RawClient> silent;
  for (int i = 1; i <= 4; ++i) {
    silent.emplace_back(s.port, 0, kAttacker);
    ASSERT_EQ(silent.back().Read(1), Bytes{static_cast<std::uint8_t>(i)});
  }
  // The fifth is closed at once, with nothing sent and no slot taken.
  RawClient fifth(s.port, 0, kAttacker);
  Bytes rest;
  EXPECT_TRUE(fifth.WaitClosed(2s, &rest));
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(s.report.WaitFor(
      "Connection from 127.0.0.9 refused: 4 registrations from that address are in progress."));
  // Another address is not held back, and the address gets in again once
  // one of its registrations ends.
  RawClient player(s.port);
  EXPECT_EQ(player.Register("Player"), 5);
  silent.front().Close();
  ASSERT_TRUE(s.report.WaitFor("Registering User 1 failed."));
  RawClient again(s.port, 0, kAttacker);
  EXPECT_EQ(again.Read(1), Bytes{1});
}

TEST(FullServer, FiftyExtraConnectionsGetTheMarkerWhilePlayersPlay) {
  TestServer s(8);
  RawClient leaver(s.port);
  ASSERT_EQ(leaver.Register("Leaver"), 1);
  PlayerPool pool(s.port, {.players = 7});
  ASSERT_TRUE(pool.ready());
  pool.Start();

  // Each extra connection reads its marker at once; all stay open until the
  // server closes them.
  std::vector<RawClient> extra;
  milliseconds slowest = 0ms;
  for (int i = 0; i < 50; ++i) {
    const auto start = Clock::now();
    extra.emplace_back(s.port);
    EXPECT_EQ(extra.back().Read(1, 2s), Bytes{registration::kFullMarker}) << i;
    slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
    std::this_thread::sleep_for(10ms);  // spread over half a second of play
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    Bytes rest;
    EXPECT_TRUE(extra[i].WaitClosed(2s, &rest)) << i;
    EXPECT_TRUE(rest.empty()) << i;
  }
  // Refusals are counted, and logged at most ten in ten seconds (the next
  // line says how many were not shown): 10, or a few more on a slow run.
  const int full_lines = Count(s.report.Events(), "Server full.");
  EXPECT_GE(full_lines, 10);
  EXPECT_LE(full_lines, 20);
  EXPECT_EQ(s.Run([&] {
    return s.server().Counters().registrations[static_cast<std::size_t>(RegistrationResult::kFull)];
  }),
            50u);

  // A freed slot is given to the next arrival.
  EXPECT_TRUE(leaver.Send(Bytes{'/', 'q', 'u', 'i'}));
  ASSERT_TRUE(s.report.WaitFor("Leaver (User: 1) kicked. (quit)"));
  RawClient joiner(s.port);
  ASSERT_EQ(joiner.Register("Joiner"), 1);
  StreamChecker joined(true);
  Bytes piece;
  for (int i = 0; i < 20 && joined.TotalTraffic() < 20; ++i) {
    joiner.ReadSome(piece, 4096, 500ms);
    joined.Feed(piece);
    piece.clear();
  }
  EXPECT_GE(joined.TotalTraffic(), 20u);
  EXPECT_EQ(joined.problems(), 0u) << ::testing::PrintToString(joined.problem_texts());

  pool.Stop();
  EXPECT_TRUE(pool.Drain(5s));
  EXPECT_EQ(pool.Problems(), 0u) << pool.ProblemText();
  EXPECT_EQ(pool.ClosedCount(), 0);
  pool.ForEach([](int slot, StreamChecker& c) {
    EXPECT_EQ(c.departures(), std::vector<int>{1}) << slot;
    EXPECT_EQ(std::count(c.connect_notices().begin(), c.connect_notices().end(), 1), 1) << slot;
  });
  Figure("full server: slowest of 50 refusals took " + std::to_string(slowest.count()) +
         " ms to deliver the marker; " + std::to_string(pool.Sent()) +
         " player messages meanwhile, " + std::to_string(pool.Lost()) + " lost");
}

// ---------------------------------------------------------------------------
// Version and name bytes

struct VersionCase {
  const char* name;
  std::uint32_t bits;
};
constexpr VersionCase kVersions[] = {
    {"quiet NaN", 0x7FC00000},
    {"negative NaN", 0xFFC00000},
    {"signalling NaN", 0x7F800001},
    {"+infinity", 0x7F800000},
    {"-infinity", 0xFF800000},
    {"-0.0", 0x80000000},
    {"+0.0", 0x00000000},
    {"smallest denormal", 0x00000001},
    {"largest denormal", 0x007FFFFF},
    {"negative denormal", 0x80000001},
    {"0.1f - 1 ulp", 0x3DCCCCCC},
    {"0.1f + 1 ulp", 0x3DCCCCCE},
    {"-0.1f", 0xBDCCCCCD},
    {"largest float", 0x7F7FFFFF},
    {"0.1f", kGoodVersion},
};

std::string MismatchLine(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  char line[512];
  std::snprintf(line, sizeof line, "ServerVersion: 0.100000 != ClientVersion %f",
                static_cast<double>(value));
  return line;
}

struct NameCase {
  const char* name;
  Bytes bytes;  // 21 bytes
};

std::vector<NameCase> HostileNames() {
  Bytes high1(21), high2(21);
  for (std::size_t i = 0; i < 21; ++i) {
    high1[i] = static_cast<std::uint8_t>(0x7F + i);
    high2[i] = static_cast<std::uint8_t>(0xEB + i);
  }
  const std::string forged = "a\r\n00:00:00  Server full.";
  return {
      {"21 bytes, no zero", Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K',
                                  'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U'}},
      {"terminal escape", NameBytes("\x1b[2J\x1b[31mevil")},
      {"CR LF and a forged line", Bytes(forged.begin(), forged.begin() + 21)},
      {"bytes 0x7F..0x93", high1},
      {"bytes 0xEB..0xFF", high2},
      {"zero inside", NameBytes(std::string("ab\0cd", 5))},
  };
}

std::string NameOf(const Bytes& bytes) {
  const auto end = std::find(bytes.begin(), bytes.end(), 0);
  return std::string(bytes.begin(), end);
}

TEST(HostileBytes, VersionsAreAcceptedOnlyWhenExactlyTheServerVersion) {
  TestServer s(4);
  std::vector<std::string> expected_all = s.report.Events();
  for (const auto& v : kVersions) {
    const std::size_t before = expected_all.size();
    RawClient c(s.port);
    ASSERT_EQ(c.Read(1), Bytes{1}) << v.name;
    ASSERT_TRUE(c.Send(VersionBytes(v.bits)));
    std::vector<std::string> expected;
    if (v.bits == kGoodVersion) {
      EXPECT_EQ(c.Read(5), (Bytes{'4', 0, 0, 0, 0})) << v.name;
      c.Send(NameBytes("V"));
      ASSERT_TRUE(s.report.WaitFor("V logged in as User 1")) << v.name;
      c.Close();
      expected = {"V logged in as User 1", "V (User: 1) kicked. (closed by the client)"};
    } else {
      Bytes rest;
      EXPECT_TRUE(c.WaitClosed(3s, &rest)) << v.name;
      EXPECT_TRUE(rest.empty()) << v.name << ": bytes after a refused version";
      expected = {MismatchLine(v.bits), " (User: 1) kicked. (registration failed)",
                  "Registering User 1 failed."};
    }
    ASSERT_TRUE(s.report.WaitEvents(before + expected.size())) << v.name;
    const auto events = s.report.Events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<long>(before), events.end()),
              expected)
        << v.name;
    expected_all.insert(expected_all.end(), expected.begin(), expected.end());
  }
  // A last client: a line left over from any case would show up before its
  // login line.
  RawClient last(s.port);
  ASSERT_EQ(last.Register("Last"), 1);
  ASSERT_TRUE(s.report.WaitFor("Last logged in as User 1"));
  expected_all.push_back("Last logged in as User 1");
  EXPECT_EQ(s.report.Events(), expected_all);
}

TEST(HostileBytes, NamesAreStoredAsSentAndLoggedRaw) {
  TestServer s(4);
  for (const auto& n : HostileNames()) {
    RawClient c(s.port);
    ASSERT_EQ(c.Register(n.bytes), 1) << n.name;
    const std::string text = Cp1252ToUtf8(NameOf(n.bytes));  // reported as UTF-8
    EXPECT_TRUE(s.report.WaitFor(text + " logged in as User 1")) << n.name;
    ASSERT_TRUE(s.report.WaitRows(1)) << n.name;
    EXPECT_EQ(s.report.Rows().front().second, text) << n.name;
    c.Close();
    EXPECT_TRUE(s.report.WaitFor(text + " (User: 1) kicked. (closed by the client)")) << n.name;
    ASSERT_TRUE(s.report.WaitRows(0)) << n.name;
  }
}

// The console program turns every event into exactly one clean line.
TEST(HostileBytes, ConsoleProgramPrintsEachEventAsOneCleanLine) {
  ServerProcess server({.args = {"--users", "4"}});
  ASSERT_TRUE(server.up());
  std::vector<std::string> expected = test::LoopbackStartLines(server.port());
  // Waits until the program has printed as many lines as expected so far.
  auto expect = [&](std::vector<std::string> lines) {
    for (auto& line : lines) expected.push_back(EscapeForLog(line));
    const auto deadline = Clock::now() + 5s;
    while (server.EventLines().size() < expected.size() && Clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return server.EventLines().size() >= expected.size();
  };
  for (const auto& v : kVersions) {
    RawClient c(server.port());
    ASSERT_EQ(c.Read(1), Bytes{1}) << v.name;
    ASSERT_TRUE(c.Send(VersionBytes(v.bits))) << v.name;
    if (v.bits == kGoodVersion) {
      ASSERT_EQ(c.Read(5).size(), 5u) << v.name;
      ASSERT_TRUE(c.Send(NameBytes("V"))) << v.name;
      ASSERT_TRUE(expect({"V logged in as User 1"})) << v.name;
      c.Close();
      ASSERT_TRUE(expect({"V (User: 1) kicked. (closed by the client)"})) << v.name;
    } else {
      ASSERT_TRUE(expect({MismatchLine(v.bits), " (User: 1) kicked. (registration failed)",
                          "Registering User 1 failed."}))
          << v.name << "\n"
          << server.Output();
    }
  }
  for (const auto& n : HostileNames()) {
    RawClient c(server.port());
    ASSERT_EQ(c.Register(n.bytes), 1) << n.name;
    ASSERT_TRUE(expect({Cp1252ToUtf8(NameOf(n.bytes)) + " logged in as User 1"})) << n.name;
    c.Close();
    ASSERT_TRUE(
        expect({Cp1252ToUtf8(NameOf(n.bytes)) + " (User: 1) kicked. (closed by the client)"}))
        << n.name;
  }
  const std::string output = server.Output();
  EXPECT_EQ(output.find('\x1b'), std::string::npos);
  EXPECT_EQ(output.find('\r'), std::string::npos);
  for (unsigned char ch : output) EXPECT_TRUE(ch >= 0x20 || ch == '\n') << int(ch);
  EXPECT_EQ(server.EventLines(), expected) << output;
}

}  // namespace
}  // namespace quorvane::reliability
