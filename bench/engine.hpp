// The load generator's engine: one epoll loop on one thread that registers bots with the
// relay (or subscribes and publishes on Redis or NATS), sends probes on a tick or in a closed
// loop, parses the three wire framings and checks every delivery for loss, gaps, reordering and
// corruption. A run owns its sockets and closes them when it ends. Not thread-safe: one run
// at a time, on the thread that calls run_scenario.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base.hpp"
#include "latency_histogram.hpp"
#include "options.hpp"

namespace loadgen {

// What one run does: set up by the scenarios, read only by the engine.
struct Scenario {
  std::string label;
  int players = 16;  // reading players, the senders among them
  int senders = 16;  // players [0, senders) send
  bool closed_loop = false;
  u8 kind = 0;                // probe kind
  int rate_hz = 30;           // per sender, ticked scenarios
  Shape shape = Shape::even;  // ticked scenarios: where in the tick each sender sends
  u64 seed = 1;               // Shape::random: the phases follow from it and the sender count
  int position_every = 5;     // every n-th message of a sender is a position (0: none)
  int window = 512;           // closed loop: probes in flight per sender
  int stall_wait_ms = 10000;  // after the measured interval, how long to wait for the drop
  int groups = 0;             // > 0: players spread over groups out of range of each other
  bool stalled = false;       // one more player, who stops reading when measuring starts
  int stall_rcvbuf = 4096;
  bool blaster = false;  // one more client, who sends as fast as its socket takes it
  double budget = 0;     // the server's send budget, messages/s (0: unknown); bounds the drain
  int warmup_ms = 1000;
  int run_ms = 3000;
};

// The blaster's messages as the players received them.
struct BlastFigures {
  u64 sent = 0, sent_in_window = 0;  // messages written, all and inside the measured interval
  u64 expected = 0, received = 0;    // deliveries to the players
  u64 gaps = 0, reorders = 0, corrupt = 0;
  // Per player: deliveries in all, before the measured interval and inside it.
  std::vector<u64> got, before, during;
  LatencyHistogram latency;  // send call to arrival, inside the measured interval
  u64 backlog = 0;           // largest number a player still lacked when the blaster stopped
  double drain_s = 0, drain_limit_s = 0;  // how long the backlog took to arrive, and the bound

  u64 lost() const { return expected > received ? expected - received : 0; }
  u64 faults() const { return lost() + gaps + reorders + corrupt; }
};

struct Result {
  std::string label;
  bool ok = false;
  std::string error = "not run";
  double seconds = 0;
  u64 window_probes = 0, window_positions = 0;  // deliveries inside the measured interval
  LatencyHistogram latency;
  LatencyHistogram steady;  // probes whose flight overlapped no stall of the generator
  u64 expected = 0, received = 0, pos_expected = 0, pos_received = 0;
  u64 gaps = 0, reorders = 0, corrupt = 0, misrouted = 0, unexpected = 0;
  u64 lost_players = 0;
  double server_cpu = -1, own_cpu = 0;
  // The server's busiest thread and all its other threads together, in % of one core over
  // the measured interval (-1: unreadable); with the thread count.
  double busiest_thread_cpu = -1, other_threads_cpu = -1;
  int threads = 0;
  long server_rss_kib = -1, idle_rss_kib = -1;
  double late_ms = 0;  // largest delay of a scheduled send in the measured interval
  double in_range = 0;
  u64 stalls = 0;  // stalls of the generator inside the measured interval
  double stalled_ms = 0, longest_stall_ms = 0;
  u64 queued_stalls = 0;  // stalls mostly spent runnable, waiting for a CPU
  double queued_ms = 0;
  double stall_drop_s = -1;
  bool stall_closed = false;
  BlastFigures blast;

  double deliveries_per_s() const {
    return seconds > 0 ? static_cast<double>(window_probes + window_positions) / seconds : 0;
  }
  u64 lost() const {
    return (expected > received ? expected - received : 0) +
           (pos_expected > pos_received ? pos_expected - pos_received : 0);
  }
  u64 faults() const { return lost() + gaps + reorders + corrupt + misrouted + unexpected; }
};

// The blaster writes at most this many probes per pass of the loop, so that its sending
// never holds up the players' traffic or the reading of any socket.
constexpr int kBlastBatch = 64;

// Each sender's offset into the tick under a shape, in ns, for `senders` senders sending
// `rate_hz` times a second; for Shape::random a function of the seed and the sender count
// only, so that every server of a round, and a repeated run, sees the same phases.
std::vector<u64> tick_phases(Shape shape, int senders, int rate_hz, u64 seed);

// Runs one scenario against one server (the relay, Redis or NATS, as target says) and returns
// its figures; a run that could not be set up comes back with ok false and an error.
Result run_scenario(const Options& opt, const Endpoint& target, const Scenario& scenario);

}  // namespace loadgen
