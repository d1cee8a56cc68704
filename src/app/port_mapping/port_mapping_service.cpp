// Follows the server's starts and stops with a port mapper.

#include "app/port_mapping/port_mapping_service.hpp"

#include <algorithm>

namespace quorvane::portmap {

PortMappingService::PortMappingService(RelayApp& app, MappingSettings settings)
    : app_(app), settings_(std::move(settings)) {}

void PortMappingService::ServerState(std::uint16_t port) {
  if (current_) {
    PortMapper* ending = current_.get();
    ending_.push_back(std::move(current_));
    ending->Stop([this, ending, alive = std::weak_ptr<bool>(alive_)] {
      if (alive.expired()) return;
      std::erase_if(ending_, [ending](const auto& m) { return m.get() == ending; });
    });
  }
  if (port == 0) return;
  // Only the current mapper's status is shown: one still removing its
  // forwarding after a quick restart must not overwrite it.
  const unsigned generation = ++generation_;
  current_ = std::make_unique<PortMapper>(
      app_.io(), settings_, port, [&app = app_](std::string row) { app.Report(std::move(row)); },
      [this, generation, alive = std::weak_ptr<bool>(alive_)](const MappingStatus& status) {
        if (!alive.expired() && generation == generation_) app_.PortMapping() = status;
      });
  current_->Start();
}

void PortMappingService::Stop(std::function<void()> done) {
  app_.OnServerState({});
  ServerState(0);
  if (ending_.empty()) {
    done();
    return;
  }
  // done runs after the last mapper has finished (each Stop's callback
  // runs once, on this thread).
  auto left = std::make_shared<std::size_t>(ending_.size());
  auto shared_done = std::make_shared<std::function<void()>>(std::move(done));
  for (const auto& mapper : ending_) {
    mapper->Stop([left, shared_done] {
      if (--*left == 0) (*shared_done)();
    });
  }
}

void EnablePortMapping(RelayApp& app, const MappingSettings& settings) {
  if (!settings.enabled) return;
  app.Post([&app, settings] {
    auto service = std::make_unique<PortMappingService>(app, settings);
    PortMappingService* raw = service.get();
    app.OnServerState([raw](std::uint16_t port) { raw->ServerState(port); });
    // Started before this: map now.
    if (app.server().IsRunning()) raw->ServerState(app.server().LocalPort());
    app.AddService(std::move(service));
  });
}

}  // namespace quorvane::portmap
