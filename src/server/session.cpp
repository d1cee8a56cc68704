#include "server/session.hpp"

#include <string>

#include "protocol/registration.hpp"
#include "server/handler_memory.hpp"

namespace quorvane {

Session::Session(CoreState& core, Router& router, std::shared_ptr<Connection> conn,
                 std::shared_ptr<UserTable> table, int slot)
    : core_(core),
      router_(router),
      core_alive_(core.alive),
      conn_(std::move(conn)),
      table_(std::move(table)),
      slot_(slot) {}

void Session::Start() {
  // A session relays only while its table is the server's current one; a
  // session that outlives a Stop keeps its connection but relays nothing.
  const auto notice = wire::MakeConnectNotice(slot_);
  if (Relaying()) router_.SendToOthers(notice.data(), static_cast<int>(notice.size()), slot_);
  const UserRecord* record = table_->GetSlot(slot_);
  const std::string name = record ? registration::NameText(record->name) : std::string();
  core_.Report(name + " logged in as User " + std::to_string(slot_));
  if (core_.window != nullptr) core_.window->AddUserRow(slot_, name);
  if (!conn_->IsOpen()) return;  // the connect notice dropped it (over its limit)
  Read();
}

void Session::Read() {
  // At most 1024 bytes per receive, straight into the buffer's tail.
  conn_->socket.async_read_some(
      asio::buffer(acc_.ReceiveArea(), acc_.ReceiveCapacity()),
      BindMemory(conn_->read_memory,
                 [self = shared_from_this()](const error_code& ec, std::size_t n) {
                   if (self->core_alive_.expired()) return;
                   self->OnRead(ec, n);
                 }));
}

void Session::OnRead(const error_code& ec, std::size_t n) {
  if (ec || n == 0) {
    End();
    return;
  }
  acc_.Commit(n);
  if (HandleUnits() == Next::kEnd) {
    End();
    return;
  }
  acc_.Compact();
  Read();
}

Session::Next Session::HandleUnits() {
  for (;;) {
    const wire::Unit unit = acc_.Front();
    switch (unit.type) {
      case wire::UnitType::kIncomplete:
        return Next::kRead;
      case wire::UnitType::kQuit:
        return Next::kEnd;
      case wire::UnitType::kBadKind:
        if (Relaying()) {
          core_.Report("Second byte wrong, buffer[1]=" +
                       std::to_string(static_cast<int>(static_cast<std::int8_t>(unit.kind))));
        }
        return Next::kEnd;
      case wire::UnitType::kPlain:
      case wire::UnitType::kEnvelope:
        break;
    }
    const std::uint8_t* message = acc_.FrontData() + unit.inner_offset;
    if (wire::IsPositionKind(unit.kind)) {
      UserRecord* record = table_->GetSlot(slot_);
      if (record != nullptr && record->GetSocket() == conn_) {
        record->SetX(message + wire::kPositionOffset);
        record->SetY(message + wire::kPositionOffset + 4);
        record->SetZ(message + wire::kPositionOffset + 8);
      }
    }
    if (Relaying()) {
      const int length = static_cast<int>(unit.inner_length);
      if (unit.type == wire::UnitType::kEnvelope) {
        router_.SendToUser(unit.target, message, length);
      } else if (unit.kind == wire::kKindText) {
        router_.SendToAll(message, length);
      } else {
        router_.SendToOthers(message, length, slot_);
      }
    }
    acc_.Consume(unit.length);
    // Delivery may have dropped this very user (its own buffer overflowed).
    if (!conn_->IsOpen()) return Next::kEnd;
  }
}

void Session::End() {
  router_.EndConnection(conn_, table_, slot_);
}

}  // namespace quorvane
