#pragma once
// Registrar: admission of each new connection and its registration
// exchange (slot byte out, version in, capacity out, name in), with its
// deadline (counted from the arrival, never renewed).
//
// Admission: an address may have at most `max_registering_per_address`
// registrations in progress; a connection past that is closed at once. A
// connection that finds a free slot takes it. With the table full, a
// newcomer takes over the slot of an exchange that has completed no step
// for the stall time (the stalled connection is closed and counted as a
// failed registration), or waits for one to stall (at most twice the stall
// time: by then every exchange that held a slot at its arrival has
// registered, failed or stalled); when every slot holds a registered player or an exchange that
// progresses, it gets the full marker. A step is a whole field received
// (version, name): single bytes trickling in are no progress.
//
// At most `max_registering` exchanges run at once. A connection beyond that
// waits, accepted and holding its slot, until an exchange ends; a stalled
// exchange gives way to it. So a burst of honest clients all register (none
// is failed while it makes progress), and silent or trickling connections
// keep a real client waiting for about the stall time at most. Refusals of
// a full table, of a busy address, and take-overs are each one event-log
// line, rate-limited (LineLimiter). A registered connection becomes a
// Session.
//
// Thread rule: I/O thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/asio.hpp"
#include "server/connection.hpp"
#include "server/connection_end.hpp"
#include "server/connection_set.hpp"
#include "server/core_state.hpp"
#include "server/line_limiter.hpp"
#include "server/router.hpp"

namespace quorvane {

enum class RegistrationOutcome {
  kRegistered,  // the name is stored: the slot is a delivery target
  kFailed,      // the exchange failed; the slot has been given up
};

class Registrar {
 public:
  Registrar(CoreState& core, ConnectionSet& conns, Router& router, EndPath& ends);

  // Admits conn, a new connection for table (the current one): refused,
  // registered in a free or taken-over slot, kept waiting for one, or sent
  // the full marker, as above. On success its session starts.
  void Admit(const std::shared_ptr<Connection>& conn, const std::shared_ptr<UserTable>& table);
  // Ends every exchange in progress or waiting, quietly (Stop: they belong
  // to a table that is going away).
  void CloseAll();

 private:
  using Clock = std::chrono::steady_clock;
  // Holds its slot; waits for room under max_registering.
  struct Waiter {
    std::shared_ptr<Connection> conn;
    std::shared_ptr<UserTable> table;
    int slot;
  };
  // Holds no slot: the table was full when it arrived.
  struct Newcomer {
    std::shared_ptr<Connection> conn;
    std::shared_ptr<UserTable> table;
    Clock::time_point until;  // its wait ends here: a slot, or the full marker
  };

  // Registers conn in table's slot: at once, or when there is room.
  void Begin(const std::shared_ptr<Connection>& conn, const std::shared_ptr<UserTable>& table,
             int slot);
  void Start(const std::shared_ptr<Connection>& conn, const std::shared_ptr<UserTable>& table,
             int slot);
  asio::awaitable<void> Serve(std::shared_ptr<Connection> conn, std::shared_ptr<UserTable> table,
                              int slot);
  asio::awaitable<RegistrationOutcome> Exchange(std::shared_ptr<Connection> conn,
                                                std::shared_ptr<UserTable> table, int slot);
  // Sends the full marker (one byte 255) and closes, with the
  // rate-limited "Server full." line.
  void RefuseFull(const std::shared_ptr<Connection>& conn);
  asio::awaitable<void> SendFullMarker(std::shared_ptr<Connection> conn);
  void ArmDeadline(const std::shared_ptr<Connection>& conn);
  void OnDeadline(const std::shared_ptr<Connection>& conn);
  // Starts waiting connections while there is room.
  void ServeWaiting();
  // Serves newcomers and makes room for waiting connections, then wakes up
  // again when the next of them could be served.
  void Review();
  // Newcomers, in arrival order: each takes a free slot or a stalled one,
  // or gets the full marker at the end of its wait. Returns when the first
  // still waiting could next be served.
  std::optional<Clock::time_point> ServeNewcomers(Clock::time_point now);
  // Lets stalled exchanges give way to the waiting connections. Returns
  // when the next one could stall.
  std::optional<Clock::time_point> MakeRoom(Clock::time_point now);
  // The running exchange of table that has completed no step for the
  // longest time, if that is at least the stall time; else null, and
  // *next_stall (when given) is when the first of them will have stalled.
  std::shared_ptr<Connection> Stalled(const std::shared_ptr<UserTable>& table,
                                      Clock::time_point now,
                                      std::optional<Clock::time_point>* next_stall) const;
  // True while some slot of table is held by an exchange in progress.
  bool HoldsExchanges(const std::shared_ptr<UserTable>& table) const;
  // Closes a stalled exchange and frees its slot for a newcomer.
  void TakeOver(const std::shared_ptr<Connection>& stalled);
  // Registrations in progress by address: counted from admission to the
  // end of the exchange (or the refusal).
  void Track(Connection& conn);
  void Untrack(Connection& conn);
  void Report(LineLimiter& limiter, std::string text);

  CoreState& core_;
  ConnectionSet& conns_;
  Router& router_;
  EndPath& ends_;
  std::vector<std::shared_ptr<Connection>> registering_;        // running, in arrival order
  std::deque<Waiter> waiting_;                                  // accepted, not yet served
  std::deque<Newcomer> newcomers_;                              // no slot yet, in arrival order
  std::unordered_map<std::uint32_t, std::size_t> in_progress_;  // by address; never 0
  Timer review_timer_;
  std::optional<Clock::time_point> review_at_;  // when the timer wakes Review (unset: idle)
  LineLimiter full_lines_;                      // "Server full."
  LineLimiter busy_lines_;                      // an address over its registrations in progress
  LineLimiter takeover_lines_;                  // a stalled exchange gave its slot away
};

}  // namespace quorvane
