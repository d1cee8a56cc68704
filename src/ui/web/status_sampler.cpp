#include <algorithm>
#include <numeric>

#include "platform/process_stats.hpp"
#include "platform/thread_time.hpp"
#include "ui/web/status_figures.hpp"

namespace quorvane::web {
namespace {

using Seconds = std::chrono::duration<double>;

// Per-second rate of a counter over `seconds`; 0 if it went backwards.
double Rate(std::uint64_t now, std::uint64_t before, double seconds) {
  if (now < before || seconds <= 0) return 0;
  return static_cast<double>(now - before) / seconds;
}

std::uint64_t MessagesIn(const CoreCounters& counters) {
  return std::accumulate(counters.messages_in_by_kind.begin(), counters.messages_in_by_kind.end(),
                         std::uint64_t{0});
}

}  // namespace

StatusSampler::StatusSampler(asio::io_context& io, std::function<ServerSnapshot()> take,
                             std::chrono::milliseconds period)
    : take_(std::move(take)), period_(period), timer_(io.get_executor()) {
  figures_.started_at = std::chrono::duration_cast<std::chrono::seconds>(
                            platform::ProcessStartTime().time_since_epoch())
                            .count();
}

StatusSampler::~StatusSampler() = default;  // alive_ expires; timer_ cancels its wait

void StatusSampler::Start() {
  Tick();
  timer_.expires_after(period_);
  Arm();
}

void StatusSampler::Arm() {
  timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const error_code& ec) {
    if (ec || alive.expired()) return;
    Tick();
    // The next period ends one period after this one did; after a stall
    // the schedule starts again from now rather than catching up.
    const auto now = std::chrono::steady_clock::now();
    const auto next = timer_.expiry() + period_;
    timer_.expires_at(next > now ? next : now + period_);
    Arm();
  });
}

void StatusSampler::Tick() {
  const auto wall = std::chrono::steady_clock::now();
  const auto system_now = std::chrono::system_clock::now();
  const auto thread_cpu = platform::ThisThreadCpuTime();
  const auto process_cpu = platform::ProcessCpuTime();
  StatusFigures& f = figures_;
  f.server = take_();
  const CoreCounters& counters = f.server.counters;
  const std::uint64_t messages_in = MessagesIn(counters);

  f.uptime_s = std::max(0.0, Seconds(system_now - platform::ProcessStartTime()).count());
  f.process_cpu_seconds = Seconds(process_cpu).count();
  f.resident_bytes = static_cast<double>(platform::ResidentMemoryBytes());

  // Rates need a previous sample: the first one has none.
  const double dt = sampled_ ? Seconds(wall - last_wall_).count() : 0;
  if (dt > 0) {
    f.process_cpu_share = std::max(0.0, Seconds(process_cpu - last_process_cpu_).count() / dt);
    // The thread's CPU clock may tick coarser than the wall clock (Windows):
    // a share above one is rounding.
    f.busy_share = std::clamp(Seconds(thread_cpu - last_thread_cpu_).count() / dt, 0.0, 1.0);
    f.writes_per_s = Rate(counters.writes, last_writes_, dt);
  }

  // Per player: a connection id not seen in the previous sample is new
  // since then, so all its messages fall into this period.
  spare_.clear();
  f.player_rate.clear();
  for (const PlayerInfo& player : f.server.players) {
    spare_[player.connection_id] = player.messages_in;
    if (dt <= 0) {
      f.player_rate[player.connection_id] = 0;
      continue;
    }
    const auto before = last_player_messages_.find(player.connection_id);
    const std::uint64_t base = before == last_player_messages_.end() ? 0 : before->second;
    f.player_rate[player.connection_id] = Rate(player.messages_in, base, dt);
  }
  last_player_messages_.swap(spare_);

  if (dt > 0) {
    TrafficPoint point;
    point.unix_time =
        std::chrono::duration_cast<std::chrono::seconds>(system_now.time_since_epoch()).count();
    point.messages_in_per_s = Rate(messages_in, last_messages_in_, dt);
    point.deliveries_out_per_s = Rate(counters.deliveries, last_deliveries_, dt);
    f.traffic.push_back(point);
    while (f.traffic.size() > kTrafficPoints) f.traffic.pop_front();
  }

  sampled_ = true;
  last_wall_ = wall;
  last_thread_cpu_ = thread_cpu;
  last_process_cpu_ = process_cpu;
  last_messages_in_ = messages_in;
  last_deliveries_ = counters.deliveries;
  last_writes_ = counters.writes;
}

}  // namespace quorvane::web
