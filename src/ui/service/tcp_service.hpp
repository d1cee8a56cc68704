#pragma once
// TcpService: a TCP listener on the relay's own io_context for a protocol
// of the operator's (the status page, the remote console). It listens on
// one IPv4 address, accepts (after a failed accept, out of descriptors say,
// it pauses a little and tries again), keeps at most max_connections
// connections and at most max_connections_per_address from one address,
// and on Stop closes the listener and every connection. It refuses to
// listen where other computers can reach it while no password is set.
// Each admitted connection is a TcpConnection that the protocol serves
// until it ends; the service then closes it.
//
// Thread rule: every member runs on the io_context's one thread (the
// relay's I/O thread); so do the protocol's members. The protocol is held
// by every connection's coroutine, so it outlives them all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/asio.hpp"
#include "ui/service/tcp_connection.hpp"

namespace quorvane::service {

// Which connection ceiling a new connection met.
enum class Ceiling { kAll, kAddress };

// What a service speaks, and what it says in the event log.
class TcpProtocol {
 public:
  virtual ~TcpProtocol() = default;
  // The listener is open on `port`: ready for connections (log the row).
  virtual void Listening(std::uint16_t port) = 0;
  // A new connection from `address` met `ceiling` (of `limit` connections)
  // and was closed: a rate-limited row.
  virtual void Refused(Ceiling ceiling, std::uint32_t address, std::size_t limit) = 0;
  // Serves one connection until it ends (the service closes it after). May
  // throw: the connection just ends.
  virtual asio::awaitable<void> Serve(TcpConnection& connection) = 0;
};

struct TcpServiceConfig {
  std::string name;           // starts the service's log rows: "Status page"
  std::string address;        // IPv4 address to listen on
  std::uint16_t port = 0;     // 0: the system chooses
  bool password_set = false;  // false: it listens on loopback only
  // The row when it would listen off loopback while no password is set.
  std::string no_password_row;
  std::size_t max_connections = 16;             // connections at once; more are closed
  std::size_t max_connections_per_address = 4;  // connections from one address at once
  std::size_t buffer_limit = 4096;              // bytes a connection holds unread at most
  std::chrono::milliseconds accept_pause{100};  // the pause after a failed accept
};

// The fields every service's config names alike (address, port,
// password_hash, max_connections, max_connections_per_address), and the
// service's name and buffer limit.
template <class Config>
TcpServiceConfig CommonConfig(std::string name, const Config& config, std::size_t buffer_limit) {
  TcpServiceConfig service;
  service.name = std::move(name);
  service.address = config.address;
  service.port = config.port;
  service.password_set = !config.password_hash.empty();
  service.max_connections = config.max_connections;
  service.max_connections_per_address = config.max_connections_per_address;
  service.buffer_limit = buffer_limit;
  return service;
}

class TcpService {
 public:
  // log: one event-log row (not rate-limited: start and stop).
  TcpService(asio::io_context& io, TcpServiceConfig config, std::shared_ptr<TcpProtocol> protocol,
             std::function<void(std::string)> log);
  // Stops (without waiting) if Stop has not run.
  ~TcpService();
  TcpService(const TcpService&) = delete;
  TcpService& operator=(const TcpService&) = delete;

  // Listens, tells the protocol, and starts accepting. False, with one row
  // ("NAME not started: ..."), when the address is not IPv4, is off
  // loopback while no password is set, or cannot be listened on.
  bool Start();
  // The bound port (0 before a successful Start).
  std::uint16_t port() const;
  // Closes the listener and every connection, cancels the accept pause;
  // done runs (posted, once) when no operation is pending any more.
  void Stop(std::function<void()> done);
  // Connections open now, in all and from one IPv4 address (host order).
  std::size_t ConnectionCount() const;
  std::size_t ConnectionCount(std::uint32_t address) const;

 private:
  class Core;
  std::shared_ptr<Core> core_;  // shared with every coroutine, so none outlives it
};

}  // namespace quorvane::service
