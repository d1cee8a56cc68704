// Connection floods: more connections than the process has descriptors, and
// thousands of short lives (half of them ending in a reset) beside players.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>

#include "harness.hpp"
#include "protocol/registration.hpp"
#include "support.hpp"

namespace quorvane::reliability {
namespace {

using test::TestServer;

int CountLines(const std::string& text, const std::string& text_sought) {
  int n = 0;
  for (auto pos = text.find(text_sought); pos != std::string::npos;
       pos = text.find(text_sought, pos + 1))
    ++n;
  return n;
}

TEST(Flood, DescriptorExhaustionIsSurvivedWithoutSpinning) {
  // The test process holds about 1,000 sockets of its own.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < 4096 && own.rlim_max > own.rlim_cur) {
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &own);
  }
  ASSERT_GE(own.rlim_cur, 1500u) << "the test needs 1500 descriptors";

  // Handshakes never time out during the flood and the ceilings on them
  // (at once, and from one address) are out of the way, and the descriptors
  // run out before the 254 slots do: only the descriptor limit stops the server.
  ServerProcess server({.args = {"--users", "254", "--register-timeout", "600", "--max-registering",
                                 "100000", "--max-registering-per-address", "100000"},
                        .descriptor_limit = 128});
  ASSERT_TRUE(server.up());
  PlayerPool pool(server.port(), {.players = 4});
  ASSERT_TRUE(pool.ready());
  pool.Start();
  std::this_thread::sleep_for(300ms);
  const auto baseline = ReadProcess(server.pid());
  ASSERT_TRUE(baseline);

  // 2,000 connections in about 2 s: the even ones stay open and silent, the
  // odd ones close at once.
  std::vector<RawClient> silent;
  int refused = 0;
  const auto flood_start = Clock::now();
  for (int i = 0; i < 2000; ++i) {
    RawClient c(server.port());
    if (!c.ok()) ++refused;
    if (i % 2 == 0) silent.push_back(std::move(c));
    std::this_thread::sleep_until(flood_start + std::chrono::microseconds(1000) * (i + 1));
  }
  const double flood_seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
  ASSERT_TRUE(server.WaitForOutput("Server cannot accept connections", 5s)) << server.Output();
  // While the flood waits in the backlog, the server must idle.
  const auto blocked_start = ReadProcess(server.pid());
  std::this_thread::sleep_for(2s);
  const auto blocked_end = ReadProcess(server.pid());
  ASSERT_TRUE(blocked_start && blocked_end);
  const double cpu = blocked_end->cpu_seconds - blocked_start->cpu_seconds;
  const int peak_descriptors = blocked_end->descriptors;

  // The flood ends: every socket of it closes; the server works through the
  // backlog and returns to where it started.
  for (auto& c : silent) c.Close();
  std::optional<ProcessReading> now;
  const auto settle_deadline = Clock::now() + 60s;
  do {
    std::this_thread::sleep_for(100ms);
    now = ReadProcess(server.pid());
  } while (now && (now->descriptors > baseline->descriptors || now->threads != baseline->threads) &&
           Clock::now() < settle_deadline);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->descriptors, baseline->descriptors);
  EXPECT_EQ(now->threads, baseline->threads);
  ASSERT_TRUE(server.WaitForOutput("Server accepting connections again.", 10s));

  // Players kept relaying throughout, and a newcomer still gets in.
  RawClient late(server.port());
  EXPECT_GT(late.Register("Late"), 0);
  pool.Stop();
  EXPECT_TRUE(pool.Drain(10s));
  EXPECT_EQ(pool.Problems(), 0u) << pool.ProblemText();
  EXPECT_EQ(pool.ClosedCount(), 0);
  EXPECT_EQ(pool.SendFailures(), 0);

  const std::string log = server.Output();
  EXPECT_EQ(CountLines(log, "Server cannot accept connections"), 1) << "one line per episode";
  EXPECT_EQ(CountLines(log, "Server accepting connections again."), 1);
  // Spinning on accept would burn a whole core; the back-off keeps it idle.
  EXPECT_LT(cpu, 1.0);
  Figure("flood: 2000 connections in " + std::to_string(flood_seconds) + " s (" +
         std::to_string(refused) + " refused by the kernel); server descriptors " +
         std::to_string(baseline->descriptors) + " -> " + std::to_string(peak_descriptors) +
         " -> " + std::to_string(now->descriptors) + ", threads " +
         std::to_string(baseline->threads) + " -> " + std::to_string(now->threads));
  Figure("flood: server CPU while out of descriptors: " + std::to_string(cpu) + " s in 2 s; " +
         std::to_string(pool.Sent()) + " player messages, " + std::to_string(pool.Lost()) +
         " lost");
}

TEST(Flood, ThousandsOfShortLivesBesidePlayers) {
  const long cycles = EnvCount("QUORVANE_CHURN_CYCLES", 5000);
  constexpr int kUsers = 64;
  TestServer s(kUsers);
  PlayerPool pool(s.port, {.players = 8});
  ASSERT_TRUE(pool.ready());
  pool.Start();
  const auto cap = registration::MakeCapacityMessage(kUsers);
  const Bytes capacity(cap.begin(), cap.end());

  // Two threads of short lives. Each registers (every tenth gives up after
  // the version), sometimes reads a little traffic, and ends with a FIN or,
  // every other time, a reset.
  struct Tally {
    int bad_slot = 0, bad_capacity = 0, failed_connects = 0, registered = 0, problems = 0;
  };
  auto churn = [&](long count, Tally& tally) {
    for (long i = 0; i < count; ++i) {
      RawClient c(s.port);
      if (!c.ok()) {
        ++tally.failed_connects;
        continue;
      }
      const Bytes slot = c.Read(1, 2s);
      // The players hold slots 1..8; a newcomer gets one above them.
      if (slot.size() != 1 || slot[0] <= 8 || slot[0] > kUsers) ++tally.bad_slot;
      c.Send(VersionBytes(registration::kServerVersionBits));
      if (i % 10 != 9) {
        if (c.Read(5, 2s) != capacity) ++tally.bad_capacity;
        c.Send(NameBytes("churn" + std::to_string(i)));
        ++tally.registered;
        if (i % 5 == 0) {
          StreamChecker first(true);
          Bytes piece;
          c.ReadSome(piece, 4096, 100ms);
          first.Feed(piece);
          tally.problems += static_cast<int>(first.problems());
        }
      }
      if (i % 2 == 1) {
        c.Reset();
      } else {
        c.Close();
      }
    }
  };
  Tally t1, t2;
  const auto start = Clock::now();
  std::thread other([&] { churn(cycles / 2, t2); });
  churn(cycles - cycles / 2, t1);
  other.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  for (const Tally* t : {&t1, &t2}) {
    EXPECT_EQ(t->failed_connects, 0);
    EXPECT_EQ(t->bad_slot, 0);
    EXPECT_EQ(t->bad_capacity, 0);
    EXPECT_EQ(t->problems, 0);
  }
  // Every short life was dropped once: each player saw one departure per
  // cycle, and only the players' connections are left.
  const auto deadline = Clock::now() + 30s;
  std::size_t fewest = 0;
  while (Clock::now() < deadline) {
    fewest = static_cast<std::size_t>(cycles);
    pool.ForEach([&](int, StreamChecker& c) { fewest = std::min(fewest, c.departures().size()); });
    if (fewest == static_cast<std::size_t>(cycles) &&
        s.Run([&s] { return s.server().ConnectionCount(); }) == 8) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(fewest, static_cast<std::size_t>(cycles));
  EXPECT_EQ(s.Run([&s] { return s.server().ConnectionCount(); }), 8u);
  std::this_thread::sleep_until(start + 1s);  // at least a second of play
  pool.Stop();
  EXPECT_TRUE(pool.Drain(10s));
  EXPECT_EQ(pool.Problems(), 0u) << pool.ProblemText();
  EXPECT_EQ(pool.ClosedCount(), 0);
  pool.ForEach([](int slot, StreamChecker& c) {
    for (int d : c.departures()) EXPECT_GT(d, 8) << "player " << slot;
  });
  Figure("churn: " + std::to_string(cycles) + " short lives (" +
         std::to_string(t1.registered + t2.registered) + " registered) in " +
         std::to_string(seconds) + " s beside 8 players; " + std::to_string(pool.Sent()) +
         " player messages, " + std::to_string(pool.Lost()) + " lost");
}

}  // namespace
}  // namespace quorvane::reliability
