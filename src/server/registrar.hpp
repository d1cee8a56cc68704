#pragma once
// Registrar: the registration exchange of each new connection (slot byte
// out, version in, capacity out, name in), its deadline (counted from the
// arrival, never renewed), and admission: at most `max_registering`
// exchanges run at once. A connection that arrives beyond that waits,
// accepted and holding its slot, until an exchange ends; an exchange gives
// way to a waiting connection only once it has completed no step for
// kStallTime. So a burst of honest clients all register (none is failed
// while it makes progress), and a flood of silent or trickling connections
// keeps a real client waiting for about kStallTime at most. A registered
// connection becomes a Session.
//
// Thread rule: I/O thread only.

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "platform/asio.hpp"
#include "server/connection.hpp"
#include "server/connection_set.hpp"
#include "server/core_state.hpp"
#include "server/router.hpp"

namespace quorvane {

enum class RegistrationOutcome {
  kRegistered,  // the name is stored: the slot is a delivery target
  kFailed,      // the exchange failed; the slot has been given up
};

class Registrar {
 public:
  // How long an exchange may go without completing a step before it gives
  // way to a waiting connection.
  static constexpr std::chrono::milliseconds kStallTime{800};

  Registrar(CoreState& core, ConnectionSet& conns, Router& router);

  // Registers conn, which holds table's slot: its deadline starts now; the
  // exchange runs at once, or when there is room. On success its session
  // starts.
  void Begin(const std::shared_ptr<Connection>& conn, const std::shared_ptr<UserTable>& table,
             int slot);
  // Sends the full marker (one byte 255) and closes.
  void RefuseFull(const std::shared_ptr<Connection>& conn);
  // Ends every exchange in progress or waiting, quietly (Stop: they belong
  // to a table that is going away).
  void CloseAll();

 private:
  struct Waiter {
    std::shared_ptr<Connection> conn;
    std::shared_ptr<UserTable> table;
    int slot;
  };

  void Start(const std::shared_ptr<Connection>& conn, const std::shared_ptr<UserTable>& table,
             int slot);
  asio::awaitable<void> Serve(std::shared_ptr<Connection> conn, std::shared_ptr<UserTable> table,
                              int slot);
  asio::awaitable<RegistrationOutcome> Exchange(std::shared_ptr<Connection> conn,
                                                std::shared_ptr<UserTable> table, int slot);
  asio::awaitable<void> SendFullMarker(std::shared_ptr<Connection> conn);
  void ArmDeadline(const std::shared_ptr<Connection>& conn);
  void OnDeadline(const std::shared_ptr<Connection>& conn);
  // Starts waiting connections while there is room.
  void ServeWaiting();
  // Lets stalled exchanges give way to the waiting connections, and wakes
  // up again when the next one could stall.
  void MakeRoom();

  CoreState& core_;
  ConnectionSet& conns_;
  Router& router_;
  std::vector<std::shared_ptr<Connection>> registering_;  // running, in arrival order
  std::deque<Waiter> waiting_;                            // accepted, not yet served
  Timer stall_timer_;
  bool stall_timer_armed_ = false;
};

}  // namespace quorvane
