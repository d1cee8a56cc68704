#pragma once
// PortMapper: asks the router to forward this server's TCP port to this
// machine, keeps the forwarding alive and removes it. At Start it tries PCP,
// then NAT-PMP, then UPnP (removing the forwardings an earlier run left
// with the same description first); a forwarding is asked for with a
// finite lease and renewed at half of what the router granted; a router
// that does not answer or refuses is asked again after a wait that doubles
// up to a cap. Stop removes the forwarding (each request bounded in time)
// and then calls done. Every outcome is one row through Report; the same
// failure twice in a row is written once.
//
// Every operation runs on the executor given at Create (the app's I/O
// thread): sockets and timers only, nothing blocks.
//
// Thread rule: Create, Start, Stop and Status on the executor's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/asio.hpp"

#include "app/port_mapping/mapping_settings.hpp"
#include "app/port_mapping/mapping_text.hpp"

namespace quorvane::portmap {

class PortMapper {
 public:
  using Report = std::function<void(std::string row)>;
  using Changed = std::function<void(const MappingStatus&)>;

  // A mapper of TCP port on io's executor; report takes each row, changed
  // each new status (both on the executor's thread).
  PortMapper(asio::io_context& io, MappingSettings settings, std::uint16_t port, Report report,
             Changed changed = {});
  // Ends asking without removing anything if Stop was not called; a pending
  // Stop still completes (the steps keep what they need alive).
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // Begins asking; once only.
  void Start();
  // Ends asking, removes the forwarding if there is one, then runs done
  // (once, on the executor's thread). Later calls only add done.
  void Stop(std::function<void()> done);
  // The current status.
  const MappingStatus& Status() const;

  struct Steps;  // the protocol steps (port_mapper.cpp)

 private:
  std::shared_ptr<Steps> steps_;  // executor's thread
};

}  // namespace quorvane::portmap
