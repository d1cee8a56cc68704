// Statistics over runs for the load generator: per-run figures (percentiles, CPU,
// deliveries), per-round series, relay ÷ peer ratios, medians and fault tallies.
// Pure functions of their arguments; any thread may call them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base.hpp"
#include "engine.hpp"

namespace loadgen {

// p99 latency of a run, in ns (0 when it has no samples).
u64 p99(const Result& r);
// p99 latency of the probes whose flight overlapped no stall of the generator, in ns.
u64 steady_p99(const Result& r);

// Faults summed over runs; a run that failed counts in `failed` only.
struct Tally {
  u64 received = 0, expected = 0;
  u64 lost = 0, gaps = 0, reorders = 0, corrupt = 0;
  u64 misrouted = 0, unexpected = 0, lost_players = 0;
  int failed = 0;

  void add(const Result& r) {
    if (!r.ok) {
      ++failed;
      return;
    }
    received += r.received + r.pos_received;
    expected += r.expected + r.pos_expected;
    lost += r.lost();
    gaps += r.gaps;
    reorders += r.reorders;
    corrupt += r.corrupt;
    misrouted += r.misrouted;
    unexpected += r.unexpected;
    lost_players += r.lost_players;
  }

  u64 faults() const { return lost + gaps + reorders + corrupt + misrouted + unexpected; }

  // "lost / gaps / reorders / corrupt", and the rarer faults when there are any.
  std::string str() const {
    std::string s = std::to_string(lost) + " / " + std::to_string(gaps) + " / " +
                    std::to_string(reorders) + " / " + std::to_string(corrupt);
    if (misrouted + unexpected + lost_players > 0)
      s += " (out of range " + std::to_string(misrouted) + ", unexpected kinds " +
           std::to_string(unexpected) + ", connections lost " + std::to_string(lost_players) + ")";
    return s;
  }
};

// The peers the relay is compared with, in the order their runs follow the relay's in a
// round.
constexpr std::array<Server, 2> kPeers{Server::redis, Server::nats};
// "relay", "Redis" or "NATS".
const char* server_name(Server s);

// The runs of one scenario: in each round the relay runs, then each peer, with the same
// settings. A list is empty when that server is not measured; peers[i] is kPeers[i]'s.
struct Rounds {
  std::vector<Result> relay;
  std::array<std::vector<Result>, kPeers.size()> peers;
};

// One figure per round; nullopt where a round has none (a failed run, no samples, no
// server process to read, or no peer to compare with).
using Series = std::vector<std::optional<double>>;
using Quantity = std::optional<double> (*)(const Result&);

// Quantities of one run; nullopt when the run failed or has no such figure.
std::optional<double> p50_ns(const Result& r);
std::optional<double> p99_ns(const Result& r);
std::optional<double> steady_p99_ns(const Result& r);
std::optional<double> server_cpu(const Result& r);
std::optional<double> deliveries(const Result& r);

// One quantity of each run, in order.
Series values(const std::vector<Result>& runs, Quantity q);
// Per-round ratios relay ÷ kPeers[peer]; empty when either server was not measured.
Series ratios(const Rounds& rr, Quantity q, std::size_t peer);
// The figures a series has, in order.
std::vector<double> present(const Series& s);
// The middle one of the figures a series has (for an even count, the mean of the two
// middle ones); nullopt when it has none.
std::optional<double> median(const Series& s);

}  // namespace loadgen
