#pragma once
// EndPath: the one way a connection that holds a slot ends, with its reason.
//
// Every end goes through End(conn, reason): a quit, a closed connection, a
// protocol error, a receiver too slow or over its output limit, a failed
// write, a kick or a ban, the program's end, a failed, timed-out or
// taken-over registration. It sends what the reason calls for (the shutdown
// notice at the program's end and at Stop; otherwise the departure notice to
// everyone left), writes the event-log rows (the departure row names the
// reason: "Bob (User: 3) kicked. (quit)"), counts the reason, removes the
// user's row and frees the slot. A connection told at Stop (its table is
// gone), or one ending while the program ends, just closes and frees its slot.
//
// An end requested while a delivery or a write pass is under way (a Hold is
// alive) waits until the outermost Hold returns; ends are finished in the
// order they were requested, and ends requested while one finishes join the
// same loop. So a departure notice is never delivered inside another
// delivery and never overtakes the message that caused it. An end requested
// while no Hold is alive finishes at once.
//
// Thread rule: I/O thread only.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "server/connection.hpp"
#include "server/connection_set.hpp"
#include "server/core_state.hpp"
#include "server/server_stats.hpp"

namespace quorvane {

class Router;
class OutboundWriter;

class EndPath {
 public:
  // router and writer may be constructed after this object: they are used
  // only when an end finishes.
  EndPath(CoreState& core, ConnectionSet& conns, Router& router, OutboundWriter& writer);
  EndPath(const EndPath&) = delete;
  EndPath& operator=(const EndPath&) = delete;

  // Ends conn for reason: at once, or when the outermost Hold returns. A
  // second request while one waits is ignored (the first reason stands).
  void End(const std::shared_ptr<Connection>& conn, DropReason reason);
  // Ends whoever holds slot of the current table for reason. 1 when the
  // slot is free (or its end waits already), else 0.
  int EndSlot(int slot, DropReason reason);
  // Makes room for this many waiting ends, so that ending never allocates.
  void ReserveForReceivers(std::size_t receivers);

  // Alive while a delivery or a write pass runs: ends requested meanwhile
  // finish when the outermost Hold returns.
  class Hold {
   public:
    explicit Hold(EndPath& ends) : ends_(ends) { ++ends_.holds_; }
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    EndPath& ends_;
  };

 private:
  // Finishes every waiting end, those requested meanwhile included.
  void FinishWaiting();
  void Finish(const std::shared_ptr<Connection>& conn, DropReason reason);
  // The line that says why a receiver too slow is dropped (nothing for
  // other reasons).
  void ReportTooSlow(int slot, DropReason reason) const;

  CoreState& core_;
  ConnectionSet& conns_;
  Router& router_;
  OutboundWriter& writer_;
  int holds_ = 0;  // Holds alive
  // Ends requested, in order, not yet finished.
  std::vector<std::pair<std::shared_ptr<Connection>, DropReason>> waiting_;
};

}  // namespace quorvane
