#pragma once
// The status page of a RelayApp: the sampler of its figures and the HTTP
// server whose routes read the live server and run the operator's kick and
// ban, and the moderation panel's admit, mute, unmute and new join code,
// through the command engine, as the console's commands run.
//
// Thread rule: a StatusPage lives on the app's I/O thread (built, started,
// stopped and destroyed there); EnableStatusPage from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "app/app_service.hpp"
#include "app/command_engine.hpp"
#include "app/player_messages.hpp"
#include "app/relay_app.hpp"
#include "app/status_settings.hpp"
#include "ui/web/status_figures.hpp"
#include "ui/web/status_server.hpp"

namespace quorvane::web {

class StatusPage final : public AppService {
 public:
  // sample_period: the time between two samples of the figures.
  StatusPage(RelayApp& app, StatusServerConfig config,
             std::chrono::milliseconds sample_period = StatusSettings{}.sample_period);
  // Starts the sampler and the server; false (logged) when the server
  // could not start.
  bool Start();
  // AppService: stops the server; done runs when its connections are gone.
  void Stop(std::function<void()> done) override;
  StatusServer& server() { return server_; }

 private:
  StatusRoutes Routes();
  // The figures of one /metrics scrape: the live server and the process as
  // they are now (a snapshot, a few system calls), the sampler's busy share.
  MetricsFigures Scrape() const;
  // Runs a command row on the I/O thread and turns its answer into the
  // page's: 200 done, 404 the player left, 409 the slot holds someone else.
  ApiAnswer RunCommand(std::uint32_t from, std::string_view name, Args args);

  RelayApp& app_;
  StatusSampler sampler_;
  CommandEngine commands_;
  StatusServer server_;
};

// The JSON of a message preview: {"welcome": [PIECE...], "announce":
// [[PIECE...]...]}, a piece being {"text", "unmappable": [positions]}. Pure.
std::string PreviewJson(const MessagePreview& preview);

// The server configuration that settings ask for.
StatusServerConfig ConfigFrom(const StatusSettings& settings);

// Starts the status page on the app's I/O thread when settings enable it,
// and hands it to the app, which stops it at shutdown. The start line (or
// why it did not start) goes to the event log. Any thread.
void EnableStatusPage(RelayApp& app, const StatusSettings& settings);

}  // namespace quorvane::web
