/*
 * Router delivers framed messages over the current user table. Each send copies the core_.table
 * pointer, holds EndPath for its whole run, and passes each receiver to Deliver. Deliver queues
 * bytes through OutboundWriter and ends any receiver over its limit. Relay consults the text gates
 * and the held flags, then picks one of the three sends.
 */
#include "server/router.hpp"

#include <chrono>

namespace quorvane {

Router::Router(CoreState& core, ConnectionSet& conns, OutboundWriter& writer, EndPath& ends)
    : core_(core), conns_(conns), writer_(writer), ends_(ends) {}

bool Router::Relays(const Connection& conn, const std::shared_ptr<UserTable>& table) const {
  // Tables are compared by pointer, so a connection kept from a replaced or stopped table does not
  // relay.
  return conn.IsOpen() && table == core_.table && !conns_.ShuttingDown();
}

int Router::SendToAll(const std::uint8_t* data, int length) {
  // The local shared_ptr copy keeps the table alive for the whole loop.
  const auto table = core_.table;
  if (!table || length <= 0) return 0;
  EndPath::Hold hold(ends_);
  // Both bounds are needed because user_count is either the slot count or the highest slot. For
  // example, max_users 10 gives 11 slots, and a live count of 10 visits slots 0 through 10.
  for (int i = 0; i <= core_.user_count && i < table->SlotCount(); ++i) {
    if (!table->IsRegistered(i) || table->GetSlot(i)->GetSocket()->held) continue;
    Deliver(*table->GetSlot(i), data, static_cast<std::size_t>(length));
  }
  return 0;
}

int Router::SendToUser(int slot, const std::uint8_t* data, int length) {
  const auto table = core_.table;
  if (!table || length <= 0 || !table->IsRegistered(slot)) return 0;
  EndPath::Hold hold(ends_);
  Deliver(*table->GetSlot(slot), data, static_cast<std::size_t>(length));
  return 0;
}

int Router::SendToOthers(const std::uint8_t* data, int length, int sender) {
  const auto table = core_.table;
  // data[1] is read as the kind, so at least two bytes are required.
  if (!table || length < 2) return 0;
  EndPath::Hold hold(ends_);
  const bool range_limited = wire::IsRangeLimitedKind(data[1]);
  // Slot 0 is skipped here, unlike in SendToAll.
  for (int i = 1; i <= core_.user_count && i < table->SlotCount(); ++i) {
    if (!table->IsRegistered(i) || table->GetSlot(i)->GetSocket()->held) continue;
    if (i == sender) continue;
    // NaN is not greater than the limit, so it passes.
    if (range_limited && table->Distance(sender, i) > wire::kRangeLimit) continue;
    Deliver(*table->GetSlot(i), data, static_cast<std::size_t>(length));
  }
  return 0;
}

void Router::Relay(const wire::Unit& unit, const std::uint8_t* message, int sender) {
  const int length = static_cast<int>(unit.inner_length);
  // A held sender's texts still reach the gates (the lobby reads them);
  // nothing it sends is relayed.
  const auto& table = core_.table;
  const bool held =
      table && table->IsRegistered(sender) && table->GetSlot(sender)->GetSocket()->held;
  // Texts to one player pass the gates too: a mute or the chat budget holds
  // for whispers as for texts to everyone.
  if (unit.kind == wire::kKindText) {
    for (TextGate* gate : core_.text_gates) {
      // The first gate that drops the text stops the loop, and the gates after it are not asked.
      if (gate->OnText(sender, message, unit.inner_length) == TextVerdict::kDrop) return;
    }
  }
  if (held) return;
  if (unit.type == wire::UnitType::kEnvelope) {
    // A held receiver gets nothing from players.
    if (table && table->IsRegistered(unit.target) &&
        table->GetSlot(unit.target)->GetSocket()->held) {
      return;
    }
    SendToUser(unit.target, message, length);
  } else if (unit.kind == wire::kKindText) {
    // Only texts to everyone are kept, and each is recorded before any receiver gets it.
    if (core_.chat) KeepChat(message, unit.inner_length, sender);
    SendToAll(message, length);
  } else {
    SendToOthers(message, length, sender);
  }
}

void Router::KeepChat(const std::uint8_t* message, std::size_t length, int sender) {
  const auto& table = core_.table;
  if (!table || !table->IsRegistered(sender)) return;
  const UserRecord& record = *table->GetSlot(sender);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  core_.chat->Record(std::chrono::duration_cast<std::chrono::seconds>(now).count(), sender,
                     record.GetSocket()->id, record.name, message, length);
}

void Router::Deliver(UserRecord& record, const std::uint8_t* data, std::size_t length) {
  const std::shared_ptr<Connection>& conn = record.GetSocket();
  // Only kOverLimit ends the receiver; any other result leaves it as it is.
  if (writer_.Queue(conn, data, length) == QueueResult::kOverLimit) {
    ends_.End(conn, DropReason::kOutputLimit);
  }
}

}  // namespace quorvane
