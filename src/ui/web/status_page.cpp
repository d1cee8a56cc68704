#include "ui/web/status_page.hpp"

#include <optional>
#include <string>
#include <utility>

#include "app/log_text.hpp"
#include "protocol/registration.hpp"
#include "server/connection.hpp"
#include "server/ipv4_text.hpp"

namespace quorvane::web {

StatusPage::StatusPage(RelayApp& app, StatusServerConfig config,
                       std::chrono::milliseconds sample_period)
    : app_(app),
      sampler_(
          app.io(), [&app] { return app.server().Snapshot(); }, sample_period),
      server_(app.io(), std::move(config), Routes(),
              [&app](std::string line) { app.Report(std::move(line)); }) {}

bool StatusPage::Start() {
  if (!server_.Start()) return false;
  sampler_.Start();
  return true;
}

void StatusPage::Stop(std::function<void()> done) {
  server_.Stop(std::move(done));
}

StatusRoutes StatusPage::Routes() {
  // The routes run on the I/O thread, during a request: the live server may
  // be read and changed directly.
  StatusRoutes routes;
  routes.state = [this](std::uint64_t events_after, std::uint64_t traffic_after) {
    constexpr std::size_t kMaxEvents = 200;
    // Read before the rows, so a row logged in between is never skipped.
    const std::uint64_t last_seq = app_.events().LastSeq();
    return StateJson(app_.server().Snapshot(), sampler_.Latest(),
                     app_.events().Since(events_after, kMaxEvents), StatusServer::Token(), last_seq,
                     static_cast<std::int64_t>(traffic_after));
  };
  routes.metrics = [this] { return MetricsText(sampler_.Latest()); };
  // The slot's player when it is still the connection the page showed, or
  // why not (the page's dialog may have stood open while players changed).
  const auto still_there = [this](int slot, std::uint64_t connection) -> std::optional<ApiAnswer> {
    const auto& table = app_.server().GetTable();
    if (!table || slot < 1 || !table->IsRegistered(slot)) {
      return ApiAnswer{404, "That player has left: no user in slot " + std::to_string(slot) + "."};
    }
    if (table->GetSlot(slot)->GetSocket()->id != connection) {
      return ApiAnswer{409, "That player has left: slot " + std::to_string(slot) +
                                " now holds someone else. Nothing was done."};
    }
    return std::nullopt;
  };
  routes.kick = [this, still_there](int slot, std::uint64_t connection) {
    if (auto refused = still_there(slot, connection)) return *refused;
    const std::string name = registration::NameText(app_.server().GetTable()->GetSlot(slot)->name);
    app_.server().DropUser(slot);
    // Client bytes (the name) reach the page as escaped UTF-8.
    return ApiAnswer{200,
                     EscapeForLog("Kicked " + name + " (User: " + std::to_string(slot) + ").")};
  };
  routes.ban = [this, still_there](int slot, std::uint64_t connection,
                                   std::optional<long long> minutes, const std::string& reason) {
    if (auto refused = still_there(slot, connection)) return *refused;
    return ApiAnswer{200, EscapeForLog(app_.Ban(std::to_string(slot), minutes, reason))};
  };
  return routes;
}

StatusServerConfig ConfigFrom(const StatusSettings& settings) {
  StatusServerConfig config;
  // Read by the one IPv4 reader; text it cannot read is kept as written, so
  // the listener refuses it.
  const auto address = ParseIPv4(settings.address);
  config.address = address ? AddressText(*address) : settings.address;
  config.port = settings.port;
  config.password_hash = settings.password_hash;
  return config;
}

void EnableStatusPage(RelayApp& app, const StatusSettings& settings) {
  if (!settings.enabled) return;
  app.Post([&app, config = ConfigFrom(settings), period = settings.sample_period] {
    auto page = std::make_unique<StatusPage>(app, config, period);
    if (page->Start()) app.AddService(std::move(page));
  });
}

}  // namespace quorvane::web
