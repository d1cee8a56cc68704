#pragma once
// ConnectionAcceptor: the listening socket (opened and bound by Listen) and
// the accept loop, which hands each new connection on and backs off when the
// process is out of descriptors instead of spinning, saying so once per
// episode.
//
// Thread rule: I/O thread only (Listen may run before the thread runs).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/asio.hpp"
#include "server/core_state.hpp"

namespace quorvane {

class ConnectionAcceptor {
 public:
  // Called for each accepted socket with the table the loop serves.
  using Handler = std::function<void(Socket socket, const std::shared_ptr<UserTable>& table)>;

  ConnectionAcceptor(CoreState& core, Handler on_accepted);

  // A listening socket bound to address:port, or null when it cannot be
  // opened ("Server INVALID_SOCKET") or bound ("Server binding failed.",
  // then BindFailureLine); the lines go to `say`. An address that is not an
  // IPv4 address (ParseIPv4) is refused with a line of its own: never read
  // as "every address".
  static std::shared_ptr<Acceptor> Listen(asio::io_context& io, std::uint16_t port,
                                          const std::string& address,
                                          const std::function<void(std::string)>& say);
  // Why bind failed, in the operator's words: "Port 1500 on 0.0.0.0 is
  // already in use by another program." for an address in use; permission
  // denied and an address that is not this machine's in words of their
  // own; else the system's message. address in host order. Pure.
  static std::string BindFailureLine(std::uint32_t address, std::uint16_t port,
                                     const error_code& ec);
  // Starts accepting on listener for table (until the listener closes).
  void Start(std::shared_ptr<Acceptor> listener, std::shared_ptr<UserTable> table);

 private:
  asio::awaitable<void> Loop(std::shared_ptr<Acceptor> listener, std::shared_ptr<UserTable> table);

  CoreState& core_;
  Handler on_accepted_;
  bool backoff_logged_ = false;  // inside an out-of-descriptors episode
  Timer recovery_timer_;         // ends the episode after a quiet spell
};

}  // namespace quorvane
