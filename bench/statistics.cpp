// Statistics over the load generator's runs.
#include "statistics.hpp"

#include <algorithm>
#include <array>

namespace loadgen {

u64 p99(const Result& r) {
  return r.latency.percentile(0.99);
}
u64 steady_p99(const Result& r) {
  return r.steady.percentile(0.99);
}

std::optional<double> p50_ns(const Result& r) {
  // A failed or sample-less run gives nullopt rather than 0, so median and ratios skip that round
  // instead of counting a zero.
  if (!r.ok || r.latency.count() == 0) return std::nullopt;
  return static_cast<double>(r.latency.percentile(0.5));
}

std::optional<double> p99_ns(const Result& r) {
  if (!r.ok || r.latency.count() == 0) return std::nullopt;
  return static_cast<double>(p99(r));
}

std::optional<double> steady_p99_ns(const Result& r) {
  if (!r.ok || r.steady.count() == 0) return std::nullopt;
  return static_cast<double>(steady_p99(r));
}

std::optional<double> server_cpu(const Result& r) {
  // A negative server_cpu is taken as no reading.
  if (!r.ok || r.server_cpu < 0) return std::nullopt;
  return r.server_cpu;
}

std::optional<double> deliveries(const Result& r) {
  if (!r.ok || r.seconds <= 0) return std::nullopt;
  return r.deliveries_per_s();
}

Series values(const std::vector<Result>& runs, Quantity q) {
  Series s;
  for (const Result& r : runs) s.push_back(q(r));
  return s;
}

const char* server_name(Server s) {
  constexpr std::array<const char*, 3> kNames{"relay", "Redis", "NATS"};
  // The enum's value indexes the table, so the names follow Server's order: relay, Redis, NATS.
  return kNames[static_cast<std::size_t>(s)];
}

Series ratios(const Rounds& rr, Quantity q, std::size_t peer) {
  Series s;
  const std::vector<Result>& other = rr.peers[peer];
  if (rr.relay.empty() || other.empty()) return s;
  // Round i of the relay pairs with round i of the peer; when one list is longer, its extra rounds
  // are dropped.
  for (std::size_t i = 0; i < std::min(rr.relay.size(), other.size()); ++i) {
    const auto a = q(rr.relay[i]), b = q(other[i]);
    // A round has no ratio when either figure is missing or the peer's is 0, which also avoids
    // dividing by zero.
    s.push_back(a && b && *b > 0 ? std::optional<double>(*a / *b) : std::nullopt);
  }
  return s;
}

std::vector<double> present(const Series& s) {
  std::vector<double> v;
  for (const auto& x : s)
    if (x) v.push_back(*x);
  return v;
}

std::optional<double> median(const Series& s) {
  std::vector<double> v = present(s);
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  // For {3, 1, 2}, sorted to 1, 2, 3, mid is 1 and gives 2; for {4, 1, 3, 2}, mid is 2 and gives
  // (2 + 3) / 2 = 2.5.
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

}  // namespace loadgen
