#pragma once
// Router: delivery over the user table (to all, to the others within range,
// to one slot) and the kick (DropUser), for messages from sessions and from
// the server itself.
//
// A receiver that passes its output limit during a delivery is logged and
// marked there, and dropped once the outermost delivery operation returns:
// a drop, which delivers the departure notice, never runs inside a
// delivery loop.
//
// Thread rule: I/O thread only.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "server/connection.hpp"
#include "server/connection_set.hpp"
#include "server/core_state.hpp"
#include "server/outbound_writer.hpp"

namespace quorvane {

class Router {
 public:
  Router(CoreState& core, ConnectionSet& conns, OutboundWriter& writer);

  // Delivery. Each returns 0. Messages are queued whole and in order.
  int SendToAll(const std::uint8_t* data, int length);
  int SendToUser(int slot, const std::uint8_t* data, int length);
  int SendToOthers(const std::uint8_t* data, int length, int sender);
  // Drops a user: closes its connection, removes its row, frees the slot,
  // logs the kick line and sends the departure notice. 1 if the slot was free.
  int DropUser(int slot);

  // Ends the connection of `table`'s `slot`: DropUser when the slot still
  // holds this very connection in the current table; otherwise it closes
  // only its own connection (and frees its slot in an old table).
  void EndConnection(const std::shared_ptr<Connection>& conn,
                     const std::shared_ptr<UserTable>& table, int slot);
  // Drops a receiver whose oldest unsent byte waited past the lag limit,
  // with the line that says so (as EndConnection when it is not a user of
  // the current table).
  void DropTooFarBehind(const std::shared_ptr<Connection>& conn);
  // True while conn may relay: open, of the current table, not shutting down.
  bool Relays(const Connection& conn, const std::shared_ptr<UserTable>& table) const;
  // Makes room for this many marked receivers.
  void ReserveForReceivers(std::size_t receivers);

 private:
  // Counts nested delivery operations; the outermost one, on its way out,
  // drops the receivers marked meanwhile.
  class Scope {
   public:
    explicit Scope(Router& router) : router_(router) { ++router_.depth_; }
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Router& router_;
  };

  void Deliver(int slot, UserRecord& record, const std::uint8_t* data, std::size_t length);
  int Drop(int slot);
  void DropMarked();

  CoreState& core_;
  ConnectionSet& conns_;
  OutboundWriter& writer_;
  int depth_ = 0;
  bool dropping_ = false;
  // Receivers over their limit, with their slot, to drop after the delivery.
  std::vector<std::pair<int, std::shared_ptr<Connection>>> marked_;
};

}  // namespace quorvane
