// Slow receivers: a client that stops reading must cost the others nothing,
// and a client that reads slowly must still get whole messages in order.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <random>

#include "harness.hpp"
#include "support.hpp"

namespace quorvane::reliability {
namespace {

using test::TestServer;

// Reads and discards whatever reaches fd until stop is set.
void DrainUntil(int fd, const std::atomic<bool>& stop) {
  std::vector<std::uint8_t> sink(65536);
  while (!stop) {
    if (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) <= 0) {
      std::this_thread::sleep_for(5ms);
    }
  }
}

// Bytes queued in the server for the connection in this slot.
std::size_t QueuedFor(TestServer& s, int slot) {
  return s.Run([&s, slot] {
    const auto& table = s.server().GetTable();
    const UserRecord* record = table ? table->GetSlot(slot) : nullptr;
    return record != nullptr && record->socket ? record->socket->out.Size() : std::size_t{0};
  });
}

TEST(SlowConsumer, StalledReaderIsDroppedWhileTwentyPlayersKeepTheirPace) {
  ServerLimits limits = TestServer::DefaultLimits();
  limits.output_limit = 1u << 20;
  limits.max_message_rate = 0;  // the fat sender blasts on purpose
  TestServer s(32, limits);
  PlayerPool pool(s.port, {.players = 20});
  ASSERT_TRUE(pool.ready());
  RawClient fat(s.port);
  ASSERT_EQ(fat.Register("Fat"), 21);
  RawClient stalled(s.port, 4096);
  ASSERT_EQ(stalled.Register("Stalled"), 22);
  ASSERT_TRUE(s.report.WaitFor("Stalled logged in as User 22"));
  std::atomic<bool> stop{false};
  std::thread fat_reader([&] { DrainUntil(fat.fd(), stop); });

  pool.Start();
  std::this_thread::sleep_for(2s);
  const auto before = pool.TakeLatencies();

  // More than 8 MB for the stalled client, in 64 KB writes, as fast as the
  // server takes them: directed envelopes from the fat sender.
  Bytes chunk;
  for (std::uint32_t i = 0; chunk.size() + 40 <= 65536; ++i) {
    const Bytes e = Envelope(22, TrafficMessage(21, 2, i, 0));
    chunk.insert(chunk.end(), e.begin(), e.end());
  }
  constexpr std::size_t kFlood = 9u << 20;
  std::size_t pushed = 0;
  const auto flood_start = Clock::now();
  while (pushed < kFlood && fat.Send(chunk, 10s)) pushed += chunk.size();
  const double flood_seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
  EXPECT_GE(pushed, kFlood);
  EXPECT_TRUE(s.report.WaitFor(
      "User 22 is too slow: more than 1048576 bytes wait to be sent; dropping.", 10s));
  EXPECT_TRUE(s.report.WaitFor("Stalled (User: 22) kicked. (over the memory cap)"));
  const auto during = pool.TakeLatencies();
  std::this_thread::sleep_for(1s);
  const auto after = pool.TakeLatencies();

  pool.Stop();
  EXPECT_TRUE(pool.Drain(10s)) << "a player did not receive everything";
  EXPECT_EQ(pool.Problems(), 0u) << pool.ProblemText();
  EXPECT_EQ(pool.ClosedCount(), 0);
  EXPECT_EQ(pool.SendFailures(), 0);
  pool.ForEach([](int slot, StreamChecker& c) {
    EXPECT_EQ(std::count(c.departures().begin(), c.departures().end(), 22), 1) << slot;
  });
  EXPECT_TRUE(stalled.WaitClosed(10s));
  stop = true;
  fat_reader.join();

  Figure("stalled client: " + std::to_string(pushed >> 20) + " MiB pushed by the fat sender in " +
         std::to_string(flood_seconds) + " s; " + std::to_string(pool.Sent()) +
         " player messages, " + std::to_string(pool.Lost()) + " lost");
  Figure("player latency before the flood: " + LatencySummary(before));
  Figure("player latency during the flood: " + LatencySummary(during));
  Figure("player latency after the drop:   " + LatencySummary(after));
}

TEST(SlowConsumer, TrickleReaderGetsWholeMessagesInOrderFromTwentySenders) {
  ServerLimits limits = TestServer::DefaultLimits();
  // This case checks what arrives, not the drop; the twenty senders send
  // their messages at once.
  limits.output_limit = 64u << 20;
  limits.max_lag = 60s;
  limits.max_message_rate = 0;
  TestServer s(24, limits);
  RawClient receiver(s.port, 4096);
  ASSERT_EQ(receiver.Register("Receiver"), 1);
  std::vector<RawClient> senders;
  for (int i = 0; i < 20; ++i) {
    senders.emplace_back(s.port);
    ASSERT_EQ(senders.back().Register("S" + std::to_string(i + 2)), i + 2);
  }
  ASSERT_TRUE(s.report.WaitFor("S21 logged in as User 21"));

  // Every traffic kind in turn, every other message in an envelope to the
  // receiver, in batches of 1..40 messages; the senders take turns.
  constexpr std::uint32_t kPerSender = 3000;
  std::mt19937 rng(20);
  std::vector<std::uint32_t> next(senders.size(), 0);
  std::size_t queued_bytes = 0;
  for (bool more = true; more;) {
    more = false;
    for (std::size_t i = 0; i < senders.size(); ++i) {
      const auto slot = static_cast<std::uint8_t>(i + 2);
      Bytes batch;
      for (auto n = static_cast<std::uint32_t>(rng() % 40 + 1); n > 0 && next[i] < kPerSender;
           --n, ++next[i]) {
        const std::uint8_t kind = kAllTrafficKinds[next[i] % kAllTrafficKinds.size()];
        const Bytes m = TrafficMessage(slot, kind, next[i], 0);
        const Bytes unit = next[i] % 2 == 0 ? m : Envelope(1, m);
        batch.insert(batch.end(), unit.begin(), unit.end());
        queued_bytes += m.size();
      }
      ASSERT_TRUE(senders[i].Send(batch));
      more = more || next[i] < kPerSender;
    }
  }

  // About 1 KB per second for five seconds, then everything at full speed.
  StreamChecker checker;
  Bytes piece;
  std::size_t peak_queue = 0;
  const auto slow_end = Clock::now() + 5s;
  while (Clock::now() < slow_end) {
    piece.clear();
    receiver.ReadSome(piece, 100, 100ms);
    checker.Feed(piece);
    peak_queue = std::max(peak_queue, QueuedFor(s, 1));
    std::this_thread::sleep_for(100ms);
  }
  const std::uint64_t slow_bytes = checker.bytes();
  const auto fast_end = Clock::now() + 30s;
  while (checker.TotalTraffic() < 20u * kPerSender && Clock::now() < fast_end) {
    piece.clear();
    if (receiver.ReadSome(piece, 65536, 1s) == 0 && receiver.closed()) break;
    checker.Feed(piece);
  }
  EXPECT_EQ(checker.problems(), 0u) << ::testing::PrintToString(checker.problem_texts());
  for (std::uint8_t slot = 2; slot <= 21; ++slot) EXPECT_EQ(checker.Received(slot), kPerSender);
  EXPECT_EQ(checker.Partial(), 0u);
  EXPECT_EQ(checker.connect_notices().size(), 20u);
  EXPECT_FALSE(receiver.closed());
  // The case is only meaningful when the server really held a backlog.
  EXPECT_GT(peak_queue, 256u * 1024);
  Figure("trickle reader: " + std::to_string(slow_bytes) + " bytes at ~1 KB/s, then " +
         std::to_string(checker.bytes()) + " bytes in all (" + std::to_string(queued_bytes) +
         " bytes of traffic); peak server-side queue " + std::to_string(peak_queue) + " bytes");
}

}  // namespace
}  // namespace quorvane::reliability
