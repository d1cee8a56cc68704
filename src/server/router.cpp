#include "server/router.hpp"

#include <string>

#include "protocol/registration.hpp"
#include "protocol/wire.hpp"

namespace quorvane {

Router::Router(CoreState& core, ConnectionSet& conns, OutboundWriter& writer)
    : core_(core), conns_(conns), writer_(writer) {}

Router::Scope::~Scope() {
  if (--router_.depth_ == 0) router_.DropMarked();
}

bool Router::Relays(const Connection& conn, const std::shared_ptr<UserTable>& table) const {
  return conn.IsOpen() && table == core_.table && !conns_.ShuttingDown();
}

void Router::ReserveForReceivers(std::size_t receivers) {
  if (marked_.capacity() < receivers) marked_.reserve(std::max(receivers, 2 * marked_.capacity()));
}

int Router::SendToAll(const std::uint8_t* data, int length) {
  const auto table = core_.table;
  if (!table || length <= 0) return 0;
  Scope scope(*this);
  for (int i = 0; i <= core_.user_count && i < table->SlotCount(); ++i) {
    if (!table->IsRegistered(i)) continue;
    Deliver(i, *table->GetSlot(i), data, static_cast<std::size_t>(length));
  }
  return 0;
}

int Router::SendToUser(int slot, const std::uint8_t* data, int length) {
  const auto table = core_.table;
  if (!table || length <= 0 || !table->IsRegistered(slot)) return 0;
  Scope scope(*this);
  Deliver(slot, *table->GetSlot(slot), data, static_cast<std::size_t>(length));
  return 0;
}

int Router::SendToOthers(const std::uint8_t* data, int length, int sender) {
  const auto table = core_.table;
  if (!table || length < 2) return 0;
  Scope scope(*this);
  const bool range_limited = wire::IsRangeLimitedKind(data[1]);
  for (int i = 1; i <= core_.user_count && i < table->SlotCount(); ++i) {
    if (!table->IsRegistered(i)) continue;
    if (i == sender) continue;
    // NaN is not greater than the limit, so it passes.
    if (range_limited && table->Distance(sender, i) > wire::kRangeLimit) continue;
    Deliver(i, *table->GetSlot(i), data, static_cast<std::size_t>(length));
  }
  return 0;
}

int Router::DropUser(int slot) {
  Scope scope(*this);
  return Drop(slot);
}

int Router::Drop(int slot) {
  const auto table = core_.table;
  if (!table || !table->IsOccupied(slot)) return 1;
  UserRecord* record = table->GetSlot(slot);
  const std::shared_ptr<Connection> conn = record->GetSocket();
  const bool had_row = conn->IsUser();
  conns_.Close(conn);
  registration::Name name{};
  record->GetName(name);
  const std::string name_text = registration::NameText(name);
  if (had_row && core_.window != nullptr) core_.window->RemoveUserRow(slot, name_text);
  table->ClearSlot(slot);
  core_.Report(name_text + " (User: " + std::to_string(slot) + ") kicked.");
  const auto notice = wire::MakeDepartureNotice(slot);
  SendToAll(notice.data(), static_cast<int>(notice.size()));
  return 0;
}

void Router::Deliver(int slot, UserRecord& record, const std::uint8_t* data, std::size_t length) {
  const std::shared_ptr<Connection>& conn = record.GetSocket();
  if (conn->over_limit) return;  // marked already: its drop follows
  if (writer_.Queue(conn, data, length) != QueueResult::kOverLimit) return;
  core_.Report("User " + std::to_string(slot) + " is too slow: more than " +
               std::to_string(core_.limits.output_limit) + " bytes wait to be sent; dropping.");
  marked_.emplace_back(slot, conn);
}

void Router::DropMarked() {
  // A drop delivers the departure notice, which may mark more receivers;
  // they are taken by this same loop, not by a nested one.
  if (dropping_) return;
  dropping_ = true;
  ++depth_;
  while (!marked_.empty()) {
    auto [slot, conn] = std::move(marked_.back());
    marked_.pop_back();
    const auto table = core_.table;
    if (table && table->IsOccupied(slot) && table->GetSlot(slot)->GetSocket() == conn) {
      core_.counters.Count(DropReason::kOutputLimit);
      Drop(slot);
    }
  }
  --depth_;
  dropping_ = false;
}

void Router::DropTooFarBehind(const std::shared_ptr<Connection>& conn) {
  const auto table = conn->table.lock();
  if (!table) {
    conns_.Close(conn);
    return;
  }
  if (Relays(*conn, table)) {
    core_.counters.Count(DropReason::kLag);
    const auto ms = core_.limits.max_lag.count();
    core_.Report("User " + std::to_string(conn->slot) +
                 " is too slow: its oldest unsent byte has waited more than " +
                 (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
                 "; dropping.");
  }
  EndConnection(conn, table, conn->slot);
}

void Router::EndConnection(const std::shared_ptr<Connection>& conn,
                           const std::shared_ptr<UserTable>& table, int slot) {
  // The drop reaches only this connection: if its slot was dropped and
  // given to someone else meanwhile, the slot is left alone.
  const UserRecord* record = table->GetSlot(slot);
  const bool ours = record != nullptr && record->GetSocket() == conn;
  if (ours && table == core_.table && !conns_.ShuttingDown()) {
    DropUser(slot);
    return;
  }
  if (ours) table->ClearSlot(slot);
  conns_.Close(conn);
}

}  // namespace quorvane
