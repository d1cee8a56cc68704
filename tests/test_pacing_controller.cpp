// The pacing interval follows the I/O thread's busy share: 0 while the thread
// has room, growing when it is busier than the target, never past the bound.
#include <gtest/gtest.h>

#include <vector>

#include "server/pacing_controller.hpp"

namespace quorvane {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A constant load: the busy share that samples report, and what the
// interval does over many samples.
struct LoadCase {
  const char* name;
  double share;          // CPU time over wall time of each sample
  microseconds start;    // interval before the first sample
  microseconds settles;  // interval after 100 samples
};

TEST(PacingController, FollowsTheBusyShareWithinTheBound) {
  const microseconds bound{1700};
  const LoadCase cases[] = {
      {"idle thread stays unpaced", 0.05, microseconds(0), microseconds(0)},
      {"light load drops pacing it no longer needs", 0.25, bound, microseconds(0)},
      {"exactly the target keeps the interval", 0.5, microseconds(400), microseconds(400)},
      {"saturated thread reaches the bound and stays there", 1.0, microseconds(0), bound},
      {"a share above 1 is read as 1", 3.0, microseconds(0), bound},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    PacingController controller(bound);
    // Bring the interval to the case's start with a saturated sample series.
    while (controller.Interval() < c.start) {
      controller.Update(milliseconds(20), milliseconds(20));
    }
    if (controller.Interval() > c.start) controller.SetBound(c.start);
    controller.SetBound(bound);
    for (int i = 0; i < 100; ++i) {
      const auto wall = milliseconds(20);
      const auto cpu = nanoseconds(static_cast<nanoseconds::rep>(c.share * 20e6));
      controller.Update(cpu, wall);
      EXPECT_GE(controller.Interval(), nanoseconds(0));
      EXPECT_LE(controller.Interval(), bound);
    }
    EXPECT_EQ(controller.Interval(), c.settles);
  }
}

// Under a load whose cost falls as the interval grows, the interval settles
// where the busy share meets the target, without swinging between the ends.
TEST(PacingController, SettlesWhereTheShareMeetsTheTarget) {
  const microseconds bound{1700};
  // Unpaced the thread would be 95 % busy; each 100 µs of interval saves
  // 5 points: a target of 0.5 is met at 900 µs.
  const auto share_at = [](nanoseconds interval) {
    return 0.95 - 0.05 * static_cast<double>(interval.count()) / 100'000.0;
  };
  const struct {
    double target;  // 0: the controller's default
    double settles_us;
  } cases[] = {{0, 900.0}, {0.5, 900.0}, {0.3, 1300.0}, {0.7, 500.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    PacingController controller =
        c.target > 0 ? PacingController(bound, c.target) : PacingController(bound);
    std::vector<double> intervals;
    for (int i = 0; i < 60; ++i) {
      const double share = share_at(controller.Interval());
      controller.Update(nanoseconds(static_cast<nanoseconds::rep>(share * 20e6)), milliseconds(20));
      intervals.push_back(static_cast<double>(controller.Interval().count()) / 1000.0);
    }
    for (std::size_t i = 40; i < intervals.size(); ++i) {
      EXPECT_NEAR(intervals[i], c.settles_us, 20.0) << "sample " << i;
    }
  }
}

TEST(PacingController, IdleAndBoundChanges) {
  PacingController controller(microseconds(1700));
  for (int i = 0; i < 20; ++i) controller.Update(milliseconds(20), milliseconds(20));
  EXPECT_EQ(controller.Interval(), microseconds(1700));
  controller.SetBound(microseconds(500));  // a lower bound clamps at once
  EXPECT_EQ(controller.Interval(), microseconds(500));
  controller.Idle();  // a period without writes starts afresh
  EXPECT_EQ(controller.Interval(), nanoseconds(0));
  controller.SetBound(microseconds(0));  // no pacing at all: samples change nothing
  controller.Update(milliseconds(20), milliseconds(20));
  EXPECT_EQ(controller.Interval(), nanoseconds(0));
  controller.Update(milliseconds(20), nanoseconds(0));  // no time passed: ignored
  EXPECT_EQ(controller.Interval(), nanoseconds(0));
}

}  // namespace
}  // namespace quorvane
