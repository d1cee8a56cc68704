#pragma once
// The figures behind the status page and the metrics: a sample of the live
// server taken every second on the I/O thread, with what only a series of
// samples can tell (rates, the traffic of the last minutes, CPU); and the
// figures of one /metrics scrape, read when it is scraped.
//
// Thread rule: StatusSampler runs on the server's I/O thread; its figures
// are read there too (the page is served on that thread). The render
// functions are pure: any thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/ban_store.hpp"
#include "app/event_ring.hpp"
#include "app/moderation_counts.hpp"
#include "app/port_mapping/mapping_settings.hpp"
#include "platform/asio.hpp"
#include "server/chat_ring.hpp"
#include "server/server_stats.hpp"
#include "ui/web/refusal_log.hpp"

namespace quorvane::web {

// Per-second totals of one sample period.
struct TrafficPoint {
  std::int64_t unix_time = 0;       // end of the period, seconds since 1970
  double messages_in_per_s = 0;     // framed messages received from players
  double deliveries_out_per_s = 0;  // messages queued to receivers
};

struct StatusFigures {
  ServerSnapshot server;           // as of the last sample
  std::int64_t started_at = 0;     // program start, seconds since 1970
  double uptime_s = 0;             // since the program started
  double process_cpu_seconds = 0;  // user + system CPU time of the process
  double process_cpu_share = 0;    // of one core, over the last period (1.0 = one core busy)
  double resident_bytes = 0;       // resident memory of the process
  double busy_share = 0;           // the I/O thread's CPU time over wall time, last period
  double writes_per_s = 0;         // write calls, last period
  // Messages per second each player sent over the last period, by connection id.
  std::unordered_map<std::uint64_t, double> player_rate;
  std::deque<TrafficPoint> traffic;  // oldest first, at most kTrafficPoints
};

inline constexpr std::size_t kTrafficPoints = 300;  // five minutes of one-second samples

class StatusSampler {
 public:
  // take: a snapshot of the live server (called on the I/O thread);
  // period: the time between two samples.
  StatusSampler(asio::io_context& io, std::function<ServerSnapshot()> take,
                std::chrono::milliseconds period);
  ~StatusSampler();
  StatusSampler(const StatusSampler&) = delete;
  StatusSampler& operator=(const StatusSampler&) = delete;
  // Takes the first sample and one every period after it. I/O thread.
  void Start();
  // The latest figures. I/O thread.
  const StatusFigures& Latest() const { return figures_; }

 private:
  void Arm();   // waits for the next period
  void Tick();  // takes one sample

  std::function<ServerSnapshot()> take_;
  std::chrono::milliseconds period_;
  Timer timer_;
  StatusFigures figures_;
  // The previous sample, for the rates (valid once sampled_ is true).
  bool sampled_ = false;
  std::chrono::steady_clock::time_point last_wall_{};
  std::chrono::nanoseconds last_thread_cpu_{0};
  std::chrono::nanoseconds last_process_cpu_{0};
  std::uint64_t last_messages_in_ = 0, last_deliveries_ = 0, last_writes_ = 0;
  // messages_in by connection id as of the previous sample; spare_ is the
  // map that becomes it next (swapped, so the buckets are reused).
  std::unordered_map<std::uint64_t, std::uint64_t> last_player_messages_, spare_;
  // Expires with the sampler: a timer handler that outlives it checks it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// What one /metrics scrape shows. Everything but busy_share is read at the
// scrape; a share of CPU time needs a period, so it is the sampler's.
struct MetricsFigures {
  ServerSnapshot server;           // the live server, taken for this scrape
  std::string version;             // the program's version text
  std::int64_t started_at = 0;     // program start, seconds since 1970
  double process_cpu_seconds = 0;  // user + system CPU time of the process
  double resident_bytes = 0;       // resident memory of the process
  std::uint64_t open_fds = 0;      // open file descriptors (Windows: handles)
  double busy_share = 0;           // the I/O thread's CPU time over wall time, last sample period
  std::vector<RefusalCount> page_refusals;  // the page's refusals by kind (RefusalLog::Counts)
  portmap::MappingStatus port_mapping;      // the router's forwarding of the game port
  ModerationCounts moderation;              // the moderation actions by what and where
};

// The Prometheus text exposition of the figures (format 0.0.4). Pure.
std::string MetricsText(const MetricsFigures& figures);

// The lists the page shows beside the figures, as they are on the I/O
// thread while the state is built. Null members: not available.
struct PageLists {
  const BanStore* bans = nullptr;  // the ban list in force and whether it is saved
  const ChatRing* chat = nullptr;  // what players said (null: the chat panel is off)
  std::uint64_t chat_after = 0;    // only the chat lines newer than this
  std::int64_t now_unix = 0;       // for each ban's time left
  const portmap::MappingStatus* port_mapping = nullptr;  // null: not shown
  const BanStore* mutes = nullptr;                       // the mute list (null: not available)
  // The join code while the server is private (null: not private).
  const std::string* join_code = nullptr;
};

// The JSON document of /api/state: `now` is a snapshot taken for this
// request (positions are fresh), `figures` gives rates and history, `events`
// the event-log rows to include (newest first), `token` what POSTs must
// carry, `last_seq` the event ring's LastSeq() read before the rows were
// taken ("last_event_seq" is the larger of it and the newest row's number,
// so a row added in between is neither lost nor sent twice). Client bytes
// (names, event text) become UTF-8 JSON strings. Only the traffic points
// after `traffic_after` (seconds since 1970) are included: a page that polls
// keeps the ones it has, so a poll carries one new point, not five minutes.
// `lists` adds "bans", "mutes", "lobby" ({"private", "code"}) and "chat"
// (client text converted from Windows-1252).
// Pure.
std::string StateJson(const ServerSnapshot& now, const StatusFigures& figures,
                      const std::vector<EventRow>& events, std::string_view token,
                      std::uint64_t last_seq = 0, std::int64_t traffic_after = 0,
                      const PageLists& lists = {});

}  // namespace quorvane::web
