#include "server/session.hpp"

#include <algorithm>
#include <string>

#include "protocol/registration.hpp"
#include "server/handler_memory.hpp"
#include "server/ipv4_text.hpp"

namespace quorvane {

Session::Session(CoreState& core, Router& router, EndPath& ends, std::shared_ptr<Connection> conn,
                 std::shared_ptr<UserTable> table, int slot)
    : core_(core),
      router_(router),
      ends_(ends),
      core_alive_(core.alive),
      conn_(std::move(conn)),
      table_(std::move(table)),
      slot_(slot),
      rate_(core.limits.max_message_rate),
      tokens_(2 * core.limits.max_message_rate),
      refilled_(std::chrono::steady_clock::now()),
      pause_timer_(core.io.get_executor()) {}

void Session::Start() {
  // A session relays only while its table is the server's current one; a
  // session that outlives a Stop keeps its connection but relays nothing.
  // A held player is announced (connect notice, registration listener) only
  // when it is admitted.
  if (core_.hold_gate != nullptr && Relaying()) {
    conn_->held = core_.hold_gate->Hold(slot_, conn_->remote_address);
  }
  const auto notice = wire::MakeConnectNotice(slot_);
  if (Relaying() && !conn_->held) {
    router_.SendToOthers(notice.data(), static_cast<int>(notice.size()), slot_);
  }
  const UserRecord* record = table_->GetSlot(slot_);
  const std::string name = record ? registration::NameText(record->name) : std::string();
  // Through a tunnel the row names the player's real address: the tunnel's
  // own is the same for everyone behind it.
  core_.Report(name + " logged in as User " + std::to_string(slot_) +
               (conn_->tunnel_address != 0 ? " from " + AddressText(conn_->remote_address) +
                                                 " through " + AddressText(conn_->tunnel_address)
                                           : std::string()) +
               (conn_->held ? " (held in the lobby)" : ""));
  if (core_.window != nullptr) core_.window->AddUserRow(slot_, UserRowName(name, conn_->held));
  if (core_.registered && Relaying() && !conn_->held) core_.registered(slot_);
  if (!conn_->IsOpen()) return;  // closed meanwhile: nothing to read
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
    end_reason_ = DropReason::kClosed;
    End();
    return;
  }
  acc_.Commit(n);
  if (rate_ > 0) Refill(std::chrono::steady_clock::now());
  Continue();
}

void Session::Continue() {
  switch (HandleUnits()) {
    case Next::kEnd:
      End();
      return;
    case Next::kPause:
      Pause();
      return;
    case Next::kRead:
      acc_.Compact();
      Read();
      return;
  }
}

void Session::Refill(std::chrono::steady_clock::time_point now) {
  const double burst = 2 * rate_;
  const double earned = std::chrono::duration<double>(now - refilled_).count() * rate_;
  refilled_ = now;
  tokens_ = std::min(burst, tokens_ + earned);
  if (tokens_ >= burst) over_budget_ = false;  // back within budget: the episode is over
}

void Session::Pause() {
  if (!over_budget_) {
    over_budget_ = true;
    ++core_.counters.budget_exceeded;
    const UserRecord* record = table_->GetSlot(slot_);
    const std::string name = record ? registration::NameText(record->name) : std::string();
    core_.Report(name + " (User: " + std::to_string(slot_) + ") sends more than " +
                 std::to_string(static_cast<long long>(rate_)) +
                 " messages a second; reading it more slowly.");
  }
  // Resume once a twentieth of a second's budget (at least one message)
  // has been earned, so a throttled client is read in batches, not per
  // message.
  const double batch = std::max(1.0, rate_ / 20);
  const auto wait = std::chrono::duration<double>((batch - tokens_) / rate_);
  pause_timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
  pause_timer_.async_wait(
      BindMemory(pause_memory_, [self = shared_from_this()](const error_code& ec) {
        if (self->core_alive_.expired() || ec || !self->conn_->IsOpen()) return;
        self->Refill(std::chrono::steady_clock::now());
        self->Continue();
      }));
}

Session::Next Session::HandleUnits() {
  for (;;) {
    const wire::Unit unit = acc_.Front();
    switch (unit.type) {
      case wire::UnitType::kIncomplete:
        return Next::kRead;
      case wire::UnitType::kQuit:
        end_reason_ = DropReason::kQuit;
        return Next::kEnd;
      case wire::UnitType::kBadKind:
        end_reason_ = DropReason::kProtocolError;
        if (Relaying()) {
          core_.Report("Second byte wrong, buffer[1]=" +
                       std::to_string(static_cast<int>(static_cast<std::int8_t>(unit.kind))));
        }
        return Next::kEnd;
      case wire::UnitType::kPlain:
      case wire::UnitType::kEnvelope:
        break;
    }
    if (rate_ > 0) {
      if (tokens_ < 1) return Next::kPause;
      tokens_ -= 1;
    }
    const std::uint8_t* message = acc_.FrontData() + unit.inner_offset;
    ++core_.counters.messages_in_by_kind[unit.kind];
    ++conn_->messages_in;
    if (wire::IsPositionKind(unit.kind)) {
      conn_->position_known = true;
      UserRecord* record = table_->GetSlot(slot_);
      if (record != nullptr && record->GetSocket() == conn_) {
        record->SetX(message + wire::kPositionOffset);
        record->SetY(message + wire::kPositionOffset + 4);
        record->SetZ(message + wire::kPositionOffset + 8);
      }
    }
    if (Relaying()) router_.Relay(unit, message, slot_);
    acc_.Consume(unit.length);
    // Delivery may have dropped this very user (its own buffer overflowed).
    if (!conn_->IsOpen()) return Next::kEnd;
  }
}

void Session::End() {
  // A connection ended by a delivery (its own buffer overflowed) is closed
  // already: its end stands.
  ends_.End(conn_, end_reason_);
}

}  // namespace quorvane
