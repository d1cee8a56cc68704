#pragma once
// Session: one registered client's read loop. Bytes read go straight into
// the accumulation buffer; every complete unit is framed (wire::Examine),
// its position stored, and routed (Router) before the next read. A quit
// request, a kind byte above 31, a closed connection or a failed read ends
// the session through the EndPath, with that reason.
//
// The read is started again after each unit batch with a completion handler
// that takes its memory from the connection, so a session in steady traffic
// allocates nothing.
//
// Send budget: a client may send `max_message_rate` messages a second,
// twice that in a burst (a token bucket). A client over its budget is not
// read until its budget allows the next messages, so TCP's flow control
// slows it down: nothing is lost or reordered, and one log line per episode
// says so.
//
// Thread rule: I/O thread only. A pending read keeps its session alive.

#include <memory>

#include "protocol/wire.hpp"
#include "server/connection.hpp"
#include "server/connection_end.hpp"
#include "server/core_state.hpp"
#include "server/router.hpp"

namespace quorvane {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(CoreState& core, Router& router, EndPath& ends, std::shared_ptr<Connection> conn,
          std::shared_ptr<UserTable> table, int slot);

  // Sends the others the connect notice, logs the login, adds the user's
  // row and starts reading.
  void Start();

 private:
  // What handling the waiting units decided.
  enum class Next { kRead, kPause, kEnd };

  void Read();
  void OnRead(const error_code& ec, std::size_t n);
  // Handles the waiting units, then reads on, pauses or ends.
  void Continue();
  Next HandleUnits();
  // Adds the budget earned since the last refill.
  void Refill(std::chrono::steady_clock::time_point now);
  // Waits until the budget allows a batch of messages, then continues.
  void Pause();
  void End();
  bool Relaying() const { return router_.Relays(*conn_, table_); }

  CoreState& core_;
  Router& router_;
  EndPath& ends_;
  std::weak_ptr<bool> core_alive_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<UserTable> table_;
  const int slot_;
  wire::Accumulator acc_;
  // Send budget (unused when the rate is 0).
  const double rate_;                               // messages per second
  double tokens_;                                   // messages it may send now
  std::chrono::steady_clock::time_point refilled_;  // last refill
  bool over_budget_ = false;                        // an episode is under way (logged)
  Timer pause_timer_;
  HandlerMemory pause_memory_;
  DropReason end_reason_ = DropReason::kClosed;  // why the session ends
};

}  // namespace quorvane
