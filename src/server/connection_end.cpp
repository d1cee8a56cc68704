#include "server/connection_end.hpp"

#include <algorithm>
#include <string>

#include "protocol/registration.hpp"
#include "protocol/wire.hpp"
#include "server/outbound_writer.hpp"
#include "server/router.hpp"

namespace quorvane {

EndPath::EndPath(CoreState& core, ConnectionSet& conns, Router& router, OutboundWriter& writer)
    : core_(core), conns_(conns), router_(router), writer_(writer) {}

EndPath::Hold::~Hold() {
  if (--ends_.holds_ == 0) ends_.FinishWaiting();
}

void EndPath::ReserveForReceivers(std::size_t receivers) {
  if (waiting_.capacity() < receivers) {
    waiting_.reserve(std::max(receivers, 2 * waiting_.capacity()));
  }
}

void EndPath::End(const std::shared_ptr<Connection>& conn, DropReason reason) {
  if (conn->end_waiting) return;
  conn->end_waiting = true;
  waiting_.emplace_back(conn, reason);
  if (holds_ == 0) FinishWaiting();
}

int EndPath::EndSlot(int slot, DropReason reason) {
  const auto& table = core_.table;
  if (!table || !table->IsOccupied(slot)) return 1;
  const std::shared_ptr<Connection> conn = table->GetSlot(slot)->GetSocket();
  if (conn->end_waiting) return 1;
  End(conn, reason);
  return 0;
}

void EndPath::FinishWaiting() {
  // Finishing delivers departure notices, which may request more ends: this
  // loop takes them (the count of Holds stays above zero while it runs).
  ++holds_;
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    const auto [conn, reason] = std::move(waiting_[i]);
    Finish(conn, reason);
  }
  waiting_.clear();
  --holds_;
}

void EndPath::Finish(const std::shared_ptr<Connection>& conn, DropReason reason) {
  conn->end_waiting = false;
  const auto table = conn->table.lock();
  const int slot = conn->slot;
  UserRecord* record = table ? table->GetSlot(slot) : nullptr;
  // Only this very connection's slot is freed: one dropped and given to
  // someone else meanwhile is left alone.
  const bool holds_slot = record != nullptr && record->GetSocket() == conn;
  if (reason == DropReason::kShutdown && conn->IsRegistered()) {
    // The notice follows what is queued; then the connection drains and
    // closes (its session's end, or the grace time).
    core_.counters.Count(reason);
    writer_.QueueLast(conn, wire::kShutdownNotice.data(), wire::kShutdownNotice.size());
    return;
  }
  const bool current =
      holds_slot && conn->IsOpen() && table == core_.table && !conns_.ShuttingDown();
  // A stalled exchange that gave its slot away: the registrar reports it,
  // and no player ever learnt of it. A refused PROXY header: its gate
  // reports it, and it is counted whether or not it held a slot yet.
  const bool quiet = reason == DropReason::kTakenOver || reason == DropReason::kProxyRefused;
  if (!current || quiet) {
    if (current || reason == DropReason::kProxyRefused) core_.counters.Count(reason);
    if (holds_slot) table->ClearSlot(slot);
    conns_.Close(conn);
    return;
  }
  core_.counters.Count(reason);
  ReportTooSlow(slot, reason);
  const bool had_row = conn->IsUser();
  conns_.Close(conn);
  registration::Name name{};
  record->GetName(name);
  const std::string name_text = registration::NameText(name);
  if (had_row && core_.window != nullptr) core_.window->RemoveUserRow(slot, name_text);
  table->ClearSlot(slot);
  core_.Report(name_text + " (User: " + std::to_string(slot) + ") kicked. (" +
               DropReasonText(reason) + ")");
  // The others never heard of a player held in the lobby.
  if (conn->held) return;
  const auto notice = wire::MakeDepartureNotice(slot);
  router_.SendToAll(notice.data(), static_cast<int>(notice.size()));
}

void EndPath::ReportTooSlow(int slot, DropReason reason) const {
  const std::string user = "User " + std::to_string(slot) + " is too slow: ";
  if (reason == DropReason::kOutputLimit) {
    core_.Report(user + "more than " + std::to_string(core_.limits.output_limit) +
                 " bytes wait to be sent; dropping.");
  } else if (reason == DropReason::kLag) {
    const auto ms = core_.limits.max_lag.count();
    core_.Report(user + "its oldest unsent byte has waited more than " +
                 (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
                 "; dropping.");
  }
}

}  // namespace quorvane
