#pragma once
// Registrar: the registration exchange of each new connection (slot byte
// out, version in, capacity out, name in), its deadline (counted from the
// arrival, never renewed), and the ceiling on exchanges in progress (past
// it the oldest one gives way). A registered connection becomes a Session.
//
// Thread rule: I/O thread only.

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
  Registrar(CoreState& core, ConnectionSet& conns, Router& router);

  // Runs the exchange for conn, which holds table's slot; on success its
  // session starts.
  void Begin(const std::shared_ptr<Connection>& conn, const std::shared_ptr<UserTable>& table,
             int slot);
  // Sends the full marker (one byte 255) and closes.
  void RefuseFull(const std::shared_ptr<Connection>& conn);
  // Ends every exchange in progress quietly (Stop: they belong to a table
  // that is going away).
  void CloseAll();

 private:
  asio::awaitable<void> Serve(std::shared_ptr<Connection> conn, std::shared_ptr<UserTable> table,
                              int slot);
  asio::awaitable<RegistrationOutcome> Exchange(std::shared_ptr<Connection> conn,
                                                std::shared_ptr<UserTable> table, int slot);
  asio::awaitable<void> SendFullMarker(std::shared_ptr<Connection> conn);
  void ArmDeadline(const std::shared_ptr<Connection>& conn);
  void AbandonOldest();

  CoreState& core_;
  ConnectionSet& conns_;
  Router& router_;
  std::vector<std::shared_ptr<Connection>> registering_;  // in arrival order
};

}  // namespace quorvane
