// Interim stand-ins, built only while src/ui/web has no status_figures.cpp
// and password.cpp of its own (see src/ui/web/CMakeLists.txt). Enough for
// the server's routes to answer; not for use.
#include <nlohmann/json.hpp>

#include "app/log_text.hpp"
#include "ui/web/password.hpp"
#include "ui/web/status_figures.hpp"

namespace quorvane::web {

std::string HashPassword(std::string_view password) {
  return "interim$" + std::string(password);
}
bool CheckPassword(std::string_view password, std::string_view stored) {
  return stored == "interim$" + std::string(password);
}
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  }
  return diff == 0;
}

StatusSampler::StatusSampler(asio::io_context&, std::function<ServerSnapshot()>) {}
StatusSampler::~StatusSampler() = default;
void StatusSampler::Start() {}
const StatusFigures& StatusSampler::Latest() const {
  static const StatusFigures figures;
  return figures;
}

std::string MetricsText(const StatusFigures& figures) {
  return "# TYPE quorvane_players gauge\nquorvane_players " +
         std::to_string(figures.server.registered) + "\n";
}

std::string StateJson(const ServerSnapshot& now, const StatusFigures&,
                      const std::vector<EventRow>& events, std::string_view token) {
  using Json = nlohmann::json;
  Json players = Json::array();
  for (const auto& p : now.players) {
    Json position = nullptr;
    if (p.position_known) position = {{"x", p.x}, {"y", p.y}, {"z", p.z}};
    players.push_back({{"slot", p.slot},
                       {"name", EscapeForLog(p.name)},
                       {"address", asio::ip::address_v4(p.address).to_string()},
                       {"connected_since", p.connected_since},
                       {"messages_per_s", 0.0},
                       {"bytes_waiting", p.bytes_waiting},
                       {"lag_s", p.lag_seconds},
                       {"position", position}});
  }
  Json rows = Json::array();
  for (const auto& e : events) {
    rows.push_back({{"seq", e.seq}, {"time", e.time_text}, {"text", EscapeForLog(e.text)}});
  }
  Json state = {{"server",
                 {{"running", now.running},
                  {"port", now.port},
                  {"capacity", now.capacity},
                  {"players", now.registered},
                  {"registering", now.registering},
                  {"draining", now.draining},
                  {"uptime_s", 0.0},
                  {"started_at", 0},
                  {"cpu_share", 0.0},
                  {"busy_share", 0.0},
                  {"resident_bytes", 0},
                  {"pacing_interval_us", now.pacing_interval_us}}},
                {"token", std::string(token)},
                {"range", 350},
                {"players", players},
                {"events", rows},
                {"last_event_seq", events.empty() ? 0 : events.front().seq},
                {"traffic", Json::array()}};
  return state.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quorvane::web
