#pragma once
// Router: who receives a message. Delivery over the user table: to all, to
// the others (the range-limited kinds only within range), to one slot, and
// Relay, which picks one of them for a message a session framed.
//
// A receiver that passes its output limit during a delivery is ended
// (EndPath) once the outermost delivery returns, so its departure notice
// never runs inside a delivery loop.
//
// Thread rule: I/O thread only.

#include <cstdint>
#include <memory>

#include "protocol/wire.hpp"
#include "server/connection.hpp"
#include "server/connection_end.hpp"
#include "server/connection_set.hpp"
#include "server/core_state.hpp"
#include "server/outbound_writer.hpp"

namespace quorvane {

class Router {
 public:
  Router(CoreState& core, ConnectionSet& conns, OutboundWriter& writer, EndPath& ends);

  // Delivery. Each returns 0. Messages are queued whole and in order.
  // SendToAll and SendToOthers skip held players (Connection::held);
  // SendToUser reaches a held player (the server speaks to it alone).
  int SendToAll(const std::uint8_t* data, int length);
  int SendToUser(int slot, const std::uint8_t* data, int length);
  int SendToOthers(const std::uint8_t* data, int length, int sender);
  // Relays a message (message, unit.inner_length bytes) that the user in
  // slot sender sent: an envelope's inner message to its target, a text
  // message to all (copied into the chat ring first when one is kept), any
  // other kind to the others. A text, to all or in an envelope, goes on only
  // when every text gate lets it pass. Nothing a held sender sends is
  // relayed (its texts still pass the gates), and no envelope reaches a held
  // target.
  void Relay(const wire::Unit& unit, const std::uint8_t* message, int sender);

  // True while conn may relay: open, of the current table, not shutting down.
  bool Relays(const Connection& conn, const std::shared_ptr<UserTable>& table) const;

 private:
  // Copies a text message of sender into core_.chat (no allocation).
  void KeepChat(const std::uint8_t* message, std::size_t length, int sender);
  void Deliver(UserRecord& record, const std::uint8_t* data, std::size_t length);

  CoreState& core_;
  ConnectionSet& conns_;
  OutboundWriter& writer_;
  EndPath& ends_;
};

}  // namespace quorvane
