#pragma once
// CoreState: what the server's rooms (accept, registration, sessions and
// routing, outbound writing, connections) share: the current table and
// user count, the limits and the reporting target.
//
// Thread rule: I/O thread only; CServer owns it and hands its rooms a
// reference.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/asio.hpp"
#include "server/chat_ring.hpp"
#include "server/hold_gate.hpp"
#include "server/report_target.hpp"
#include "server/server_limits.hpp"
#include "server/server_stats.hpp"
#include "server/text_gate.hpp"
#include "server/user_table.hpp"

namespace quorvane {

class TunnelGate;

struct CoreState {
  explicit CoreState(asio::io_context& context, ServerLimits server_limits)
      : io(context), limits(std::move(server_limits)) {}

  // One line of the event log (nothing without a target).
  void Report(std::string text) const {
    if (window != nullptr) window->AddEvent(std::move(text));
  }

  asio::io_context& io;
  ServerLimits limits;
  std::shared_ptr<UserTable> table;  // current table, or null (stopped)
  int user_count = 0;                // highest slot number that delivery visits
  ReportTarget* window = nullptr;    // not owned
  // Told the slot of each player whose registration has completed, after
  // the login row (null: nobody listens).
  std::function<void(int slot)> registered;
  CoreCounters counters;           // since the program started (CopyFrom keeps the live server's)
  std::unique_ptr<ChatRing> chat;  // what players said to everyone; null: not kept
  // Reads PROXY headers of tunnelled connections (not owned; null: none).
  TunnelGate* tunnels = nullptr;
  // Asked in order about each text message before it is relayed (not owned).
  std::vector<TextGate*> text_gates;
  // Asked about each player that registers (null: nobody is held; not owned).
  HoldGate* hold_gate = nullptr;
  // Expires with the server: handlers that may outlive it check it.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

}  // namespace quorvane
