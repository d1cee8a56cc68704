#include "ui/rcon/remote_console.hpp"

#include <string>
#include <utility>

#include "server/ipv4_text.hpp"

namespace quorvane::rcon {

RemoteConsole::RemoteConsole(RelayApp& app, RconConfig config, CommandRunner runner)
    : server_(app.io(), std::move(config), std::move(runner),
              [&app](std::string line) { app.Report(std::move(line)); }) {}

RconConfig ConfigFrom(const RconSettings& settings) {
  RconConfig config;
  // Read by the one IPv4 reader; text it cannot read is kept as written, so
  // the listener refuses it.
  const auto address = ParseIPv4(settings.address);
  config.address = address ? AddressText(*address) : settings.address;
  config.port = settings.port;
  config.password_hash = settings.password_hash;
  return config;
}

void EnableRemoteConsole(RelayApp& app, const RconSettings& settings, CommandRunner runner) {
  app.Post([&app, config = ConfigFrom(settings), runner = std::move(runner)]() mutable {
    auto console = std::make_unique<RemoteConsole>(app, std::move(config), std::move(runner));
    if (console->Start()) app.AddService(std::move(console));
  });
}

}  // namespace quorvane::rcon
