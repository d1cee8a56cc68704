#pragma once
// The remote console of a RelayApp: an RconServer on the app's I/O thread,
// its rows in the app's event log, stopped with the app's other services.
// Its commands run where the host says (the runner: the console's or the
// window's thread, through the command engine, as typed commands do).
//
// Thread rule: a RemoteConsole lives on the app's I/O thread (built,
// started, stopped and destroyed there); EnableRemoteConsole from any thread.

#include <functional>
#include <memory>

#include "app/app_service.hpp"
#include "app/rcon_settings.hpp"
#include "app/relay_app.hpp"
#include "ui/rcon/rcon_server.hpp"

namespace quorvane::rcon {

class RemoteConsole final : public AppService {
 public:
  RemoteConsole(RelayApp& app, RconConfig config, CommandRunner runner);
  // Starts the server; false (logged) when it could not start.
  bool Start() { return server_.Start(); }
  // AppService: stops the server; done runs when its connections are gone.
  void Stop(std::function<void()> done) override { server_.Stop(std::move(done)); }
  RconServer& server() { return server_; }

 private:
  RconServer server_;
};

// The server configuration that settings ask for.
RconConfig ConfigFrom(const RconSettings& settings);

// Starts the remote console on the app's I/O thread and hands it to the
// app, which stops it at shutdown. Without a password hash it does not
// start, and one event-log row says so and how to turn it on. Any thread.
void EnableRemoteConsole(RelayApp& app, const RconSettings& settings, CommandRunner runner);

}  // namespace quorvane::rcon
