#pragma once
// The port mapping beside the relay: whenever the server starts listening
// a PortMapper forwards its port, and whenever it stops (or the program
// ends) the mapper removes the forwarding before the service reports that
// it has stopped. Rows go to the event log; the status goes to
// RelayApp::PortMapping() for the page and /metrics.
//
// Thread rule: the service lives on the app's I/O thread (created, told of
// starts and stops, stopped and destroyed there); EnablePortMapping from
// any thread.

#include <functional>
#include <memory>
#include <vector>

#include "app/app_service.hpp"
#include "app/port_mapping/port_mapper.hpp"
#include "app/relay_app.hpp"

namespace quorvane::portmap {

class PortMappingService : public AppService {
 public:
  PortMappingService(RelayApp& app, MappingSettings settings);
  // The server listens on port (a new mapper), or stopped (port 0: the
  // mapper removes the forwarding).
  void ServerState(std::uint16_t port);
  // Removes the forwarding; done runs once every mapper has finished.
  void Stop(std::function<void()> done) override;

 private:
  RelayApp& app_;
  MappingSettings settings_;
  std::unique_ptr<PortMapper> current_;  // the running server's; null while stopped
  // Mappers removing their forwarding, kept until they finish.
  std::vector<std::unique_ptr<PortMapper>> ending_;
  unsigned generation_ = 0;  // counts the mappers made; the newest is shown
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Adds the service when settings.enabled (and tells it of the server's
// state from then on). Any thread.
void EnablePortMapping(RelayApp& app, const MappingSettings& settings);

}  // namespace quorvane::portmap
