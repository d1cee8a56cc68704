// Holding up in the open: a full table of clients arriving at once all get
// in, a flood of silent connections keeps a real client out for less than a
// second, receivers are judged by how far behind they are rather than by the
// size of a burst, and a client over its send budget is slowed, not cut off.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "harness.hpp"
#include "protocol/registration.hpp"
#include "support.hpp"

namespace quorvane::reliability {
namespace {

using test::TestServer;

int CountLines(const std::vector<std::string>& events, const std::string& part) {
  return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
    return e.find(part) != std::string::npos;
  }));
}

// ---------------------------------------------------------------------------
// Admission

TEST(Admission, FullTableArrivingAtOnceAllRegister) {
  constexpr int kClients = 254;
  ServerLimits limits = TestServer::DefaultLimits();  // 128 exchanges at once, as by default
  limits.max_registering_per_address = kClients;      // as if each had an address of its own
  TestServer s(kClients, limits);
  std::vector<RawClient> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) clients.emplace_back(s.port);
  // Eight threads answer their exchanges as the bytes come, like 254 game
  // clients would.
  std::vector<int> slots(kClients, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kClients; i += 8) {
        slots[static_cast<std::size_t>(i)] =
            clients[static_cast<std::size_t>(i)].Register("C" + std::to_string(i), nullptr, 20s);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::set<int> got(slots.begin(), slots.end());
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(*got.begin(), 1);
  EXPECT_EQ(*got.rbegin(), kClients);
  EXPECT_TRUE(s.report.WaitRows(kClients, 10s));
  EXPECT_EQ(CountLines(s.report.Events(), "Registering User "), 0);
  Figure("burst: " + std::to_string(got.size()) + " of " + std::to_string(kClients) +
         " clients arriving at once registered; " +
         std::to_string(CountLines(s.report.Events(), "Registering User ")) + " failed");
}

TEST(Admission, SilentOrTricklingFloodGivesWayToARealClient) {
  // Tricklers send their version one byte every 300 ms: they never complete
  // a step within the stall time either.
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickling" : "silent");
    ServerLimits limits = TestServer::DefaultLimits();
    limits.registration_deadline = 30s;        // only admission can end these
    limits.max_registering_per_address = 256;  // as if from many addresses
    TestServer s(256, limits);                 // 128 exchanges at once, as by default
    std::vector<RawClient> flood;
    for (int i = 0; i < 200; ++i) flood.emplace_back(s.port);
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
      const Bytes version = VersionBytes(registration::kServerVersionBits);
      for (std::size_t byte = 0; trickle && byte < version.size() && !stop; ++byte) {
        for (auto& c : flood) ::send(c.fd(), &version[byte], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int i = 0; i < 30 && !stop; ++i) std::this_thread::sleep_for(10ms);
      }
    });
    const auto start = Clock::now();
    RawClient real(s.port);
    const int slot = real.Register("Real", nullptr, 5s);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    stop = true;
    trickler.join();
    EXPECT_EQ(slot, 201);
    EXPECT_TRUE(s.report.WaitFor("Real logged in as User 201"));
    // It got in because stalled exchanges gave way (each a failed
    // registration), long before any deadline of the flood (30 s) ran out;
    // how long it waited is a figure, not a bound.
    EXPECT_GE(CountLines(s.report.Events(), "Registering User "), 1);
    Figure(std::string(trickle ? "trickling" : "silent") + " flood: real client registered " +
           std::to_string(took.count()) +
           " ms after arriving behind 200 connections (128 exchanges at once)");
  }
}

// ---------------------------------------------------------------------------
// Receivers judged by lag

// A stream checker fed by a reader thread and read by the test's thread.
class SharedChecker {
 public:
  void Feed(const std::uint8_t* data, std::size_t n) {
    std::lock_guard lock(mutex_);
    checker_.Feed(data, n);
  }
  std::uint32_t Received(std::uint8_t sender) {
    std::lock_guard lock(mutex_);
    return checker_.Received(sender);
  }
  std::size_t problems() {
    std::lock_guard lock(mutex_);
    return checker_.problems();
  }
  std::vector<std::string> problem_texts() {
    std::lock_guard lock(mutex_);
    return checker_.problem_texts();
  }

 private:
  std::mutex mutex_;
  StreamChecker checker_{true};
};

// A reader that takes at most `rate` bytes a second (0: as fast as it can)
// from fd, feeding checker, until stop or the peer closes.
void ReadAtRate(RawClient& client, std::size_t rate, SharedChecker& checker,
                const std::atomic<bool>& stop) {
  std::vector<std::uint8_t> buffer(65536);
  const auto begin = Clock::now();
  std::uint64_t taken = 0;
  while (!stop) {
    std::size_t allowed = buffer.size();
    if (rate > 0) {
      const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
      const auto budget = static_cast<std::uint64_t>(seconds * static_cast<double>(rate));
      allowed = budget > taken ? std::min<std::size_t>(buffer.size(), budget - taken) : 0;
    }
    if (allowed == 0) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    const ssize_t k = ::recv(client.fd(), buffer.data(), allowed, MSG_DONTWAIT);
    if (k > 0) {
      checker.Feed(buffer.data(), static_cast<std::size_t>(k));
      taken += static_cast<std::uint64_t>(k);
    } else if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return;  // closed
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
}

struct LagCase {
  const char* name;
  std::size_t read_rate;     // bytes/s the receiver reads (0: as fast as it can)
  std::size_t traffic_rate;  // bytes/s sent to it (0: all at once)
  std::size_t traffic;       // bytes sent to it in all
  bool dropped;
};

TEST(SlowReceiver, JudgedByHowFarBehindNotByABurst) {
  const LagCase cases[] = {
      {"fast reader through a 4 MB burst", 0, 0, 4u << 20, false},
      {"slow link reading 200 KB/s, traffic 100 KB/s", 200'000, 100'000, 500'000, false},
      {"slow link reading 50 KB/s, traffic 150 KB/s", 50'000, 150'000, 1'500'000, true},
  };
  for (const LagCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLimits limits = TestServer::DefaultLimits();
    limits.max_lag = 1s;
    limits.max_message_rate = 0;  // the sender blasts on purpose
    TestServer s(4, limits);
    RawClient sender(s.port);
    ASSERT_EQ(sender.Register("Sender"), 1);
    RawClient receiver(s.port, 4096);
    ASSERT_EQ(receiver.Register("Receiver"), 2);
    ASSERT_TRUE(s.report.WaitFor("Receiver logged in as User 2"));
    SharedChecker checker;
    std::atomic<bool> stop{false};
    std::atomic<bool> reader_ended{false};  // the server closed the receiver
    std::thread reader([&] {
      ReadAtRate(receiver, c.read_rate, checker, stop);
      reader_ended = true;
    });

    // Envelopes of 40 bytes to the receiver, at the traffic rate in 10 ms
    // steps (or all at once).
    const std::size_t count = c.traffic / 40;
    const auto start = Clock::now();
    std::size_t sent = 0;
    Bytes batch;
    while (sent < count && !reader_ended) {
      const std::size_t due =
          c.traffic_rate == 0
              ? count
              : std::min(count, static_cast<std::size_t>(
                                    std::chrono::duration<double>(Clock::now() - start).count() *
                                    static_cast<double>(c.traffic_rate) / 40));
      batch.clear();
      for (; sent < due; ++sent) {
        const Bytes e = Envelope(2, TrafficMessage(1, 2, static_cast<std::uint32_t>(sent), 0));
        batch.insert(batch.end(), e.begin(), e.end());
      }
      if (!batch.empty() && !sender.Send(batch, 10s)) break;
      if (s.report.Events().size() > 0 && CountLines(s.report.Events(), "User 2 is too slow") > 0) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    const std::string lag_line =
        "User 2 is too slow: its oldest unsent byte has waited more than 1 s; dropping.";
    if (c.dropped) {
      EXPECT_TRUE(s.report.WaitFor(lag_line, 15s));
      const double after = std::chrono::duration<double>(Clock::now() - start).count();
      EXPECT_TRUE(s.report.WaitFor("Receiver (User: 2) kicked. (too slow)"));
      Figure(std::string(c.name) + ": dropped with the lag line " + std::to_string(after) +
             " s after the traffic began");
    } else {
      // Everything arrives: the reader keeps up on average.
      const auto deadline = Clock::now() + 20s;
      while (checker.Received(1) < count && Clock::now() < deadline && !reader_ended) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(checker.Received(1), count);
      EXPECT_EQ(CountLines(s.report.Events(), "is too slow"), 0);
      Figure(std::string(c.name) + ": kept; " + std::to_string(checker.Received(1)) + " of " +
             std::to_string(count) + " messages received in order");
    }
    stop = true;
    reader.join();
    EXPECT_EQ(checker.problems(), 0u) << ::testing::PrintToString(checker.problem_texts());
  }
}

// ---------------------------------------------------------------------------
// Send budget

TEST(SendBudget, ClientOverItsBudgetIsReadMoreSlowlyAndLosesNothing) {
  ServerLimits limits = TestServer::DefaultLimits();
  limits.max_message_rate = 1000;  // bursts of 2000
  TestServer s(4, limits);
  RawClient blaster(s.port);
  ASSERT_EQ(blaster.Register("Blaster"), 1);
  RawClient reader(s.port);
  ASSERT_EQ(reader.Register("Reader"), 2);
  ASSERT_EQ(blaster.Read(66).size(), 66u);  // the reader's connect notice
  constexpr std::uint32_t kMessages = 4000;
  Bytes all;
  for (std::uint32_t i = 0; i < kMessages; ++i) {
    const Bytes m = TrafficMessage(1, 2, i, 0);
    all.insert(all.end(), m.begin(), m.end());
  }
  const auto start = Clock::now();
  std::thread send([&] { EXPECT_TRUE(blaster.Send(all, 20s)); });
  StreamChecker checker(true);
  Bytes piece;
  while (checker.Received(1) < kMessages && reader.ReadSome(piece, 65536, 5s) > 0) {
    checker.Feed(piece);
    piece.clear();
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  send.join();
  EXPECT_EQ(checker.Received(1), kMessages);
  EXPECT_EQ(checker.problems(), 0u) << ::testing::PrintToString(checker.problem_texts());
  // 2000 in the burst, the other 2000 at 1000 a second.
  EXPECT_GT(took, 1.5);
  EXPECT_FALSE(blaster.closed());
  const auto events = s.report.Events();
  EXPECT_EQ(CountLines(events,
                       "Blaster (User: 1) sends more than 1000 messages a second; "
                       "reading it more slowly."),
            1);
  EXPECT_EQ(CountLines(events, "kicked"), 0);
  Figure("send budget 1000/s (burst 2000): " + std::to_string(kMessages) +
         " messages sent at once arrived whole and in order over " + std::to_string(took) + " s");
}

}  // namespace
}  // namespace quorvane::reliability
