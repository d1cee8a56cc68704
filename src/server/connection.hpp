#pragma once
// Connection: one client's TCP connection, its state and its outbound bytes.
//
// Owned through shared_ptr by the set of live connections, the slot that
// holds it, and whatever operation is pending on it; the socket is closed
// exactly once (Close), and every later operation on it fails harmlessly
// instead of touching a reused descriptor.
//
// Thread rule: confined to the server's I/O thread.

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/asio.hpp"
#include "server/handler_memory.hpp"
#include "server/outbound_buffer.hpp"

namespace quorvane {

class UserTable;

enum class ConnState {
  kRegistering,  // the registration exchange runs (or the full marker is sent)
  kRegistered,   // a user: relays and receives
  kDraining,     // its last bytes (the shutdown notice) are being written
  kClosed,       // the socket is closed
};

class Connection {
 public:
  Connection(Socket socket, std::uint64_t id);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ConnState state() const { return state_; }
  // Moves on to registered or draining (never back, never out of closed).
  void SetState(ConnState next);
  // True until Close.
  bool IsOpen() const { return state_ != ConnState::kClosed; }
  bool IsRegistered() const { return state_ == ConnState::kRegistered; }
  // True from the end of registration until the close (draining included).
  bool IsUser() const { return state_ == ConnState::kRegistered || state_ == ConnState::kDraining; }
  // Closes the socket once: pending reads and writes complete with an error.
  void Close();
  // Gives up a registration (its deadline passed, or the ceiling on
  // registrations needs room): marks it abandoned and makes its pending read
  // or write fail.
  void Abandon();

  Socket socket;
  Timer deadline;                    // registration deadline
  const std::uint64_t id;            // unique per server run, for bookkeeping
  // The client's IPv4 address (host order): the peer's, or for a
  // connection through a tunnel the one its PROXY header names. Bans, caps,
  // the log and the page read this.
  std::uint32_t remote_address = 0;
  std::uint32_t tunnel_address = 0;  // the tunnel's own address; 0: a direct connection
  OutboundBuffer out;                // bytes not yet handed to the kernel
  std::weak_ptr<UserTable> table;    // the table whose slot this connection holds
  int slot = -1;                     // that slot, or -1
  bool abandoned = false;            // the registration was given up (deadline or ceiling)
  bool timed_out = false;            // ... because its deadline passed
  bool version_refused = false;      // the registration failed on the version check
  bool header_refused = false;       // ... on a PROXY header where its version belongs
  bool counted_registering = false;  // counted among its address's registrations in progress
  // When the registration exchange last completed a step (or began).
  std::chrono::steady_clock::time_point progress_at{};
  std::int64_t connected_at = 0;  // seconds since 1970 (UTC), when accepted
  std::uint64_t messages_in = 0;  // framed messages received from it as a user
  bool position_known = false;    // it has sent a position message
  bool end_waiting = false;       // an end was requested and waits for the EndPath
  bool held = false;              // registered but held: relayed to nobody (HoldGate)

  // The outbound writer's bookkeeping.
  bool waiting_writable = false;  // the kernel buffer was full: a wait is pending
  bool queued = false;            // waits for a flush (end of pass or paced)
  bool over_limit = false;        // passed its output limit: dropped after the delivery
  bool lag_watched = false;       // on the writer's list of receivers checked for lag
  // Pacing state: the receiver may be written at once while the time is at
  // least this minus the burst allowance; each write moves it one interval on.
  std::chrono::steady_clock::time_point flush_due{};

  HandlerMemory read_memory;   // the session's read, started once per read
  HandlerMemory write_memory;  // the wait for writability

 private:
  ConnState state_ = ConnState::kRegistering;
};

}  // namespace quorvane
