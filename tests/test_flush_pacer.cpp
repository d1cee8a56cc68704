// The write pacer driven by simulated time: light traffic is written at once,
// sustained traffic at most about once per interval per receiver, nobody
// waits longer than one interval, and phases spread the writes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "server/flush_pacer.hpp"

namespace quorvane {
namespace {

using Pacer = FlushPacer<int>;
using Clock = Pacer::Clock;
using std::chrono::microseconds;

struct Outcome {
  std::int64_t writes = 0;     // writes over all receivers
  std::int64_t immediate = 0;  // of them written at once
  microseconds longest_wait{0};
  std::vector<std::vector<Clock::time_point>> write_times;  // per receiver
};

// Every message (at the given offsets) goes to each of `receivers`; the loop
// does what the server does: ask for a write when a receiver first gets
// bytes, and write the queued ones at the pacer's ticks.
Outcome Simulate(const std::vector<microseconds>& arrivals, int receivers, microseconds interval) {
  const Clock::time_point t0{std::chrono::hours(1)};
  Pacer pacer(t0 - microseconds(777));
  struct Receiver {
    Clock::time_point due{};
    bool dirty = false;
    Clock::time_point oldest{};
  };
  std::vector<Receiver> r(static_cast<std::size_t>(receivers));
  Outcome out;
  out.write_times.resize(r.size());
  auto write = [&](int id, Clock::time_point now) {
    auto& rec = r[static_cast<std::size_t>(id)];
    out.longest_wait =
        std::max(out.longest_wait, std::chrono::duration_cast<microseconds>(now - rec.oldest));
    rec.dirty = false;
    ++out.writes;
    out.write_times[static_cast<std::size_t>(id)].push_back(now);
  };
  // The server arms its timer for NextTick when it queues a receiver and
  // after each tick; `clock` is the time of the last event handled.
  Clock::time_point clock = t0;
  auto run_ticks_until = [&](Clock::time_point limit) {
    while (auto tick = pacer.NextTick(clock, interval)) {
      if (*tick > limit) break;
      clock = *tick;
      std::vector<int> due;
      pacer.TakeDue(clock, interval, due);
      for (int id : due) {
        Pacer::Charge(r[static_cast<std::size_t>(id)].due, clock, interval);
        write(id, clock);
      }
    }
    clock = limit;
  };
  for (const auto offset : arrivals) {
    const auto now = t0 + offset;
    if (pacer.Queued() > 0) run_ticks_until(now);
    for (int id = 0; id < receivers; ++id) {
      auto& rec = r[static_cast<std::size_t>(id)];
      if (rec.dirty) continue;
      rec.dirty = true;
      rec.oldest = now;
      if (pacer.Request(id, static_cast<std::uint64_t>(id), rec.due, now, interval)) {
        ++out.immediate;
        write(id, now);
      }
    }
  }
  run_ticks_until(t0 + arrivals.back() + 2 * interval);
  return out;
}

std::vector<microseconds> Regular(microseconds gap, microseconds total) {
  std::vector<microseconds> v;
  for (microseconds t{0}; t < total; t += gap) v.push_back(t);
  return v;
}

TEST(FlushPacer, WritesAtOnceWhenLightAndAtMostOncePerIntervalWhenBusy) {
  const microseconds interval{1500};
  const microseconds total{2'000'000};
  struct Case {
    const char* name;
    microseconds gap;
    bool all_immediate;
  };
  const Case cases[] = {
      {"one message per 2 ms (16 players)", microseconds(2000), true},
      {"one per interval", interval, true},
      {"one per 1 ms", microseconds(1000), false},
      {"one per 131 us (254 players)", microseconds(131), false},
      {"one per 10 us", microseconds(10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = Simulate(Regular(c.gap, total), 1, interval);
    if (c.all_immediate) {
      EXPECT_EQ(o.immediate, static_cast<std::int64_t>(Regular(c.gap, total).size()));
      EXPECT_EQ(o.longest_wait, microseconds(0));
    } else {
      // The rate is one write per interval plus the initial burst (and the
      // write of what is left after the last message).
      EXPECT_LE(o.writes, total / interval + Pacer::kBurst + 2);
      EXPECT_GE(o.writes, total / interval - 2);
      EXPECT_LE(o.longest_wait, interval);
    }
  }
}

TEST(FlushPacer, RandomLightTrafficIsAlmostAlwaysWrittenAtOnce) {
  // Independent players: exponential gaps, mean 2.1 ms, interval 1.5 ms.
  std::mt19937 rng(12345);
  std::exponential_distribution<double> gap(1.0 / 2100.0);
  std::vector<microseconds> arrivals;
  double t = 0;
  while (t < 10'000'000) {
    arrivals.push_back(microseconds(static_cast<std::int64_t>(t)));
    t += gap(rng) + 1;
  }
  const auto o = Simulate(arrivals, 1, microseconds(1500));
  EXPECT_GE(static_cast<double>(o.immediate), 0.99 * static_cast<double>(o.writes));
  EXPECT_LE(o.longest_wait, microseconds(1500));
}

TEST(FlushPacer, PhasesSpreadBusyReceiversOverTheInterval) {
  const microseconds interval{1500};
  const auto o = Simulate(Regular(microseconds(50), microseconds(300'000)), 4, interval);
  EXPECT_LE(o.longest_wait, interval);
  // Once paced, receivers 0 and 2 share a phase; 1 and 3 are written half an
  // interval away from them.
  const auto& a = o.write_times[0];
  const auto& b = o.write_times[1];
  const auto& c = o.write_times[2];
  ASSERT_GT(a.size(), 100U);
  ASSERT_EQ(a.size(), c.size());
  EXPECT_EQ(a.back(), c.back());
  const auto apart = std::chrono::duration_cast<microseconds>(a.back() - b.back());
  EXPECT_EQ(std::abs(apart.count()) % interval.count(), interval.count() / 2);
}

TEST(FlushPacer, ALateWakeUpTakesEachQueuedReceiverOnce) {
  const microseconds interval{1000};
  const Clock::time_point t0{std::chrono::seconds(5)};
  Pacer pacer(t0);
  std::vector<Clock::time_point> due(3, t0 + (Pacer::kBurst + 1) * interval);  // burst used up
  for (int id = 0; id < 3; ++id) {
    EXPECT_FALSE(pacer.Request(id, static_cast<std::uint64_t>(id),
                               due[static_cast<std::size_t>(id)], t0, interval));
  }
  EXPECT_EQ(pacer.NextTick(t0, interval), t0 + interval / 2);
  std::vector<int> taken;
  pacer.TakeDue(t0 + 7 * interval + microseconds(3), interval, taken);  // far too late
  EXPECT_EQ(taken.size(), 3U);
  EXPECT_EQ(pacer.Queued(), 0U);
  EXPECT_FALSE(pacer.NextTick(t0 + 8 * interval, interval).has_value());
  taken.clear();
  pacer.TakeDue(t0 + 9 * interval, interval, taken);
  EXPECT_TRUE(taken.empty());
}

TEST(FlushPacer, AChangedIntervalStillWritesWithinTheNewInterval) {
  const Clock::time_point t0{std::chrono::hours(3)};
  Pacer pacer(t0 - std::chrono::hours(1));  // many ticks counted already
  const microseconds before{1000};
  const microseconds after{5000};
  std::vector<int> taken;
  pacer.TakeDue(t0, before, taken);  // ticks counted in the old length
  for (const auto interval : {after, microseconds(300)}) {
    SCOPED_TRACE(interval.count());
    Clock::time_point due = t0 + (Pacer::kBurst + 1) * interval;
    ASSERT_FALSE(pacer.Request(7, 7, due, t0, interval));
    const auto tick = pacer.NextTick(t0, interval);
    ASSERT_TRUE(tick.has_value());
    EXPECT_LE(*tick - t0, interval);
    taken.clear();
    pacer.TakeDue(t0 + interval, interval, taken);
    EXPECT_EQ(taken, std::vector<int>{7});
  }
}

}  // namespace
}  // namespace quorvane
