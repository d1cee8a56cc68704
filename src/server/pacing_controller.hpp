#pragma once
// PacingController: chooses how long a busy receiver's writes are gathered,
// from how busy the I/O thread is, the way network drivers moderate their
// interrupts by load.
//
// Every write is a system call, and on a busy server those calls are most of
// its CPU. While the I/O thread has room, gathering only adds latency, so the
// interval is 0 and every receiver is written at the end of the loop pass
// that queued its bytes. Once the thread's busy share (CPU time over wall
// time, sampled every kPeriod) passes its target share (kTargetShare unless
// the server is started with another), the interval grows in
// proportion to the excess, so each write carries more messages and the
// share comes back down; when the share falls below the target, the
// interval shrinks again, down to 0. It never passes the operator's bound.
//
// Thread rule: not synchronised; the server uses it on its I/O thread only.
// Update takes the measurements as arguments, so tests drive it directly.

#include <algorithm>
#include <chrono>

namespace quorvane {

class PacingController {
 public:
  using Duration = std::chrono::nanoseconds;

  // How often the busy share is sampled.
  static constexpr std::chrono::milliseconds kPeriod{20};
  // Busy share the controller holds the I/O thread to, by pacing, unless
  // told another.
  static constexpr double kTargetShare = 0.5;
  // Fraction of the bound the interval moves per sample, per unit of error.
  static constexpr double kGain = 0.5;

  // `target_share` is clamped to (0, 1].
  explicit PacingController(Duration bound, double target_share = kTargetShare)
      : bound_(bound), target_(std::clamp(target_share, 0.01, 1.0)) {}

  // The interval to use now (0: no pacing).
  Duration Interval() const { return interval_; }
  // Sets the operator's bound; the interval is clamped to it.
  void SetBound(Duration bound) {
    bound_ = bound;
    interval_ = std::min(interval_, bound_);
  }

  // One sample: the I/O thread used `cpu` of the `wall` time that passed.
  // Returns the new interval.
  Duration Update(Duration cpu, Duration wall) {
    if (wall <= Duration::zero() || bound_ <= Duration::zero()) return interval_;
    const double share =
        std::clamp(static_cast<double>(cpu.count()) / static_cast<double>(wall.count()), 0.0, 1.0);
    const double step = kGain * (share - target_) * static_cast<double>(bound_.count());
    const double next = std::clamp(static_cast<double>(interval_.count()) + step, 0.0,
                                   static_cast<double>(bound_.count()));
    interval_ = Duration(static_cast<Duration::rep>(next));
    return interval_;
  }
  // A sample period without writes: nothing to gather.
  void Idle() { interval_ = Duration::zero(); }

 private:
  Duration bound_;
  double target_;
  Duration interval_{0};
};

}  // namespace quorvane
