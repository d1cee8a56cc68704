// The console program under load: SIGTERM in the middle of play, and a
// long stretch of steady play (memory flat, nothing lost).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>

#include "harness.hpp"

namespace quorvane::reliability {
namespace {

TEST(Sigterm, EndsPlayWithTheShutdownNoticeAndExitCodeZero) {
  ServerProcess server({.args = {"--users", "32"}});
  ASSERT_TRUE(server.up());
  // Stalled: registered, tiny receive buffer, never reads before the end.
  RawClient stalled(server.port(), 4096);
  ASSERT_EQ(stalled.Register("Stalled"), 1);
  PlayerPool pool(server.port(), {.players = 20});
  ASSERT_TRUE(pool.ready());
  RawClient fat(server.port());
  ASSERT_EQ(fat.Register("Fat"), 22);
  RawClient half(server.port());
  ASSERT_EQ(half.Read(1), Bytes{23});
  ASSERT_TRUE(half.Send(Bytes{0xCD, 0xCC}));

  // The fat sender keeps the stalled client's queue well filled (but below
  // the output limit) and reads what reaches it in its own thread.
  std::atomic<bool> fat_closed{false};
  std::atomic<bool> fat_quit{false};
  std::thread fat_reader([&] {
    StreamChecker seen;
    std::vector<std::uint8_t> buffer(65536);
    const auto give_up = Clock::now() + 20s;
    while (Clock::now() < give_up) {
      const ssize_t k = ::recv(fat.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (k > 0) {
        seen.Feed(buffer.data(), static_cast<std::size_t>(k));
      } else if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        break;
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    fat_quit = seen.shutdown_notice();
    fat_closed = true;
  });
  Bytes chunk;
  for (std::uint32_t i = 0; i < 600000 / 40; ++i) {
    const Bytes e = Envelope(1, TrafficMessage(22, 2, i, 0));
    chunk.insert(chunk.end(), e.begin(), e.end());
  }
  ASSERT_TRUE(fat.Send(chunk));
  pool.Start();
  std::this_thread::sleep_for(1s);

  const auto term = Clock::now();
  server.Signal(SIGTERM);
  // Every player sees the notice after the traffic queued for it, then the close.
  const auto close_deadline = term + 2s;
  while (pool.ClosedCount() < 20 && Clock::now() < close_deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const double players_closed_after = std::chrono::duration<double>(Clock::now() - term).count();
  EXPECT_EQ(pool.ClosedCount(), 20) << "players still connected 2 s after SIGTERM";
  const int exit_code =
      server.Wait(5s - std::chrono::duration_cast<milliseconds>(Clock::now() - term));
  const double exit_after = std::chrono::duration<double>(Clock::now() - term).count();
  EXPECT_EQ(exit_code, 0);
  pool.Stop();
  EXPECT_EQ(pool.Problems(), 0u) << pool.ProblemText();
  pool.ForEach([](int slot, StreamChecker& c) {
    EXPECT_TRUE(c.shutdown_notice()) << "player " << slot;
    EXPECT_EQ(c.Partial(), 0u) << "player " << slot;
  });
  fat_reader.join();
  EXPECT_TRUE(fat_closed);
  EXPECT_TRUE(fat_quit);
  // The half registration closes without any further byte.
  Bytes rest;
  EXPECT_TRUE(half.WaitClosed(2s, &rest));
  EXPECT_TRUE(rest.empty());
  // The stalled client was cut off at the grace time; it reads what the
  // kernel still holds, then sees the end.
  Bytes stalled_rest;
  EXPECT_TRUE(stalled.WaitClosed(5s, &stalled_rest));
  const bool stalled_quit =
      stalled_rest.size() >= 4 &&
      std::equal(stalled_rest.end() - 4, stalled_rest.end(), Bytes{'/', 'q', 'u', 'i'}.begin());
  Figure("SIGTERM: 20 players closed within " + std::to_string(players_closed_after) +
         " s, exit code " + std::to_string(exit_code) + " after " + std::to_string(exit_after) +
         " s; the stalled client read " + std::to_string(stalled_rest.size()) + " bytes" +
         (stalled_quit ? " ending in the notice" : " (no notice: cut off at the grace time)"));
}

TEST(Soak, ThirtyTwoPlayersAtThirtyHertzKeepMemoryFlatAndLoseNothing) {
  const long seconds = EnvCount("QUORVANE_SOAK_SECONDS", 30);
  const auto warm_up = std::chrono::seconds(std::max(2L, std::min(10L, seconds / 6)));
  ServerProcess server({.args = {"--users", "40"}});
  ASSERT_TRUE(server.up());
  PlayerPool pool(server.port(), {.players = 32});
  ASSERT_TRUE(pool.ready());
  const auto start = Clock::now();
  pool.Start();
  std::this_thread::sleep_for(warm_up);
  const auto first = ReadProcess(server.pid());
  ASSERT_TRUE(first);
  pool.TakeLatencies();
  long peak_rss = first->rss_kib;
  std::vector<std::int64_t> latencies;  // every tenth sample
  while (Clock::now() < start + std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(1s);
    if (const auto r = ReadProcess(server.pid())) peak_rss = std::max(peak_rss, r->rss_kib);
    const auto recent = pool.TakeLatencies();
    for (std::size_t i = 0; i < recent.size(); i += 10) latencies.push_back(recent[i]);
  }
  pool.Stop();
  EXPECT_TRUE(pool.Drain(10s));
  const auto last = ReadProcess(server.pid());
  ASSERT_TRUE(last);
  EXPECT_EQ(pool.Problems(), 0u) << pool.ProblemText();
  EXPECT_EQ(pool.ClosedCount(), 0);
  EXPECT_EQ(pool.SendFailures(), 0);
  const double growth =
      static_cast<double>(last->rss_kib - first->rss_kib) / static_cast<double>(first->rss_kib);
  // Steady play allocates nothing per message. Sanitizer builds keep freed
  // memory in quarantine, so there the figure is only reported.
  if (!UnderSanitizer()) {
    EXPECT_LE(growth, 0.05);
  }
  const auto received = [&] {
    std::uint64_t n = 0;
    pool.ForEach([&](int, StreamChecker& c) { n += c.TotalTraffic(); });
    return n;
  }();
  Figure("soak " + std::to_string(seconds) + " s: " + std::to_string(pool.Sent()) +
         " messages sent, " + std::to_string(received) + " received (" +
         std::to_string(pool.Lost()) + " lost); VmRSS " + std::to_string(first->rss_kib) +
         " KiB after warm-up, " + std::to_string(last->rss_kib) + " KiB at the end (peak " +
         std::to_string(peak_rss) + ", growth " + std::to_string(growth * 100) +
         " %); server CPU " + std::to_string(last->cpu_seconds - first->cpu_seconds) + " s");
  Figure("soak latency (every tenth message): " + LatencySummary(std::move(latencies)));
}

}  // namespace
}  // namespace quorvane::reliability
