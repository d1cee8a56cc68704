#pragma once
// FlushPacer: decides when each receiver's outbound bytes are written.
//
// Every write is a system call, and on a busy server those calls are most of
// the CPU. A receiver that gets a message now and then is written at once;
// one that keeps receiving is written at most about once per interval, so
// each write carries several messages.
//
// Per receiver the pacer keeps one time, `due` (a generic cell rate
// algorithm): a write is allowed at once while now >= due - (kBurst - 1) *
// interval, and every write moves due one interval on. A receiver that is
// not allowed waits in one of kPhases lists; phase p is written at the ticks
// epoch + i * interval / kPhases with i % kPhases == p. Receivers are spread
// over the phases by connection id. Two phases halve the burst of writes at
// each tick; more phases cost more CPU per write (measured: eight cost about
// a third more than one or two). The longest wait is one interval.
//
// Thread rule: not synchronised; the server uses it on its I/O thread only.
// The functions that take `now` are pure apart from their arguments, so
// tests drive them with made-up times.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

namespace quorvane {

template <typename Item>
class FlushPacer {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;
  using Duration = Clock::duration;

  // Writes a quiet receiver may have back to back before pacing starts.
  static constexpr int kBurst = 16;
  // Lists of paced receivers; each is written once per interval.
  static constexpr std::int64_t kPhases = 2;

  // Ticks are counted from epoch.
  explicit FlushPacer(Time epoch) : epoch_(epoch) {}

  // Asks for a write of the receiver `item` (connection `id`, pacing state
  // `due`) at `now`. True: write it now (due has moved on). False: it is
  // queued for its phase's next tick (see NextTick, TakeDue).
  bool Request(Item item, std::uint64_t id, Time& due, Time now, Duration interval) {
    if (now + (kBurst - 1) * interval >= due) {
      Charge(due, now, interval);
      return true;
    }
    lists_[static_cast<std::size_t>(id % static_cast<std::uint64_t>(kPhases))].push_back(
        std::move(item));
    ++queued_;
    return false;
  }

  // Records a write at `now` made at a tick: due moves one interval on.
  static void Charge(Time& due, Time now, Duration interval) {
    due = std::max(due, now) + interval;
  }

  // Receivers waiting for a tick.
  std::size_t Queued() const { return queued_; }

  // Makes room for this many receivers in every phase list (each receiver
  // waits in at most one), so that queueing them never allocates.
  void Reserve(std::size_t receivers) {
    for (auto& list : lists_) list.reserve(receivers);
  }

  // Time of the next tick to wake up for, or nothing when none waits. Ticks
  // already written are not repeated.
  std::optional<Time> NextTick(Time now, Duration interval) const {
    if (queued_ == 0) return std::nullopt;
    const Duration tick = TickLength(interval);
    const std::int64_t now_tick = TickIndex(now, tick);
    return epoch_ + (std::max(DoneFor(tick, now_tick), now_tick) + 1) * tick;
  }

  // Moves the receivers of every phase whose tick has come since the last
  // call (at most one round, however late the call) to `out`.
  void TakeDue(Time now, Duration interval, std::vector<Item>& out) {
    const Duration tick = TickLength(interval);
    const std::int64_t now_tick = TickIndex(now, tick);
    const std::int64_t done = DoneFor(tick, now_tick);
    for (std::int64_t i = std::max(done + 1, now_tick - kPhases + 1); i <= now_tick; ++i) {
      auto& list = lists_[static_cast<std::size_t>(i % kPhases)];
      queued_ -= list.size();
      std::move(list.begin(), list.end(), std::back_inserter(out));
      list.clear();
    }
    done_ = std::max(done, now_tick);
    tick_ = tick;
  }

 private:
  static Duration TickLength(Duration interval) {
    return std::max<Duration>(interval / kPhases, std::chrono::microseconds(1));
  }
  std::int64_t TickIndex(Time now, Duration tick) const {
    return now < epoch_ ? -1 : (now - epoch_) / tick;
  }
  // The last tick taken, counted in ticks of length `tick`. Before the first
  // take and after a change of interval the old count means nothing: every
  // phase is then treated as due, so nothing waits longer than an interval.
  std::int64_t DoneFor(Duration tick, std::int64_t now_tick) const {
    return tick == tick_ ? done_ : now_tick - kPhases;
  }

  Time epoch_;
  std::array<std::vector<Item>, kPhases> lists_;
  std::size_t queued_ = 0;  // entries in lists_
  std::int64_t done_ = -1;  // last tick whose phase was taken, in ticks of tick_
  Duration tick_{};         // tick length of the last TakeDue
};

}  // namespace quorvane
