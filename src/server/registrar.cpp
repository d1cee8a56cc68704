#include "server/registrar.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "protocol/registration.hpp"
#include "server/session.hpp"

namespace quorvane {

namespace reg = registration;

Registrar::Registrar(CoreState& core, ConnectionSet& conns, Router& router)
    : core_(core), conns_(conns), router_(router), stall_timer_(core.io.get_executor()) {}

void Registrar::Begin(const std::shared_ptr<Connection>& conn,
                      const std::shared_ptr<UserTable>& table, int slot) {
  ArmDeadline(conn);
  if (registering_.size() < core_.limits.max_registering && waiting_.empty()) {
    Start(conn, table, slot);
    return;
  }
  waiting_.push_back({conn, table, slot});
  MakeRoom();
}

void Registrar::Start(const std::shared_ptr<Connection>& conn,
                      const std::shared_ptr<UserTable>& table, int slot) {
  conn->progress_at = std::chrono::steady_clock::now();
  registering_.push_back(conn);
  asio::co_spawn(core_.io, Serve(conn, table, slot), asio::detached);
}

void Registrar::RefuseFull(const std::shared_ptr<Connection>& conn) {
  asio::co_spawn(core_.io, SendFullMarker(conn), asio::detached);
}

void Registrar::CloseAll() {
  auto running = registering_;
  for (auto& c : running) conns_.Close(c);
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& w : waiting) conns_.Close(w.conn);
}

void Registrar::ServeWaiting() {
  while (!waiting_.empty() && registering_.size() < core_.limits.max_registering) {
    Waiter next = std::move(waiting_.front());
    waiting_.pop_front();
    if (next.conn->IsOpen()) Start(next.conn, next.table, next.slot);
  }
}

void Registrar::MakeRoom() {
  // One stalled exchange gives way per waiting connection; exchanges given
  // up already but not yet ended count as room on the way.
  const auto now = std::chrono::steady_clock::now();
  std::size_t on_the_way = 0;
  for (const auto& c : registering_) on_the_way += c->abandoned ? 1 : 0;
  std::size_t needed = waiting_.size() > on_the_way ? waiting_.size() - on_the_way : 0;
  std::optional<std::chrono::steady_clock::time_point> next_stall;
  for (const auto& c : registering_) {
    if (needed == 0) break;
    if (c->abandoned) continue;
    if (now - c->progress_at >= kStallTime) {
      c->Abandon();
      --needed;
    } else if (!next_stall || c->progress_at + kStallTime < *next_stall) {
      next_stall = c->progress_at + kStallTime;
    }
  }
  if (needed == 0 || !next_stall || stall_timer_armed_) return;
  stall_timer_armed_ = true;
  stall_timer_.expires_at(*next_stall);
  stall_timer_.async_wait([this, alive = std::weak_ptr<bool>(core_.alive)](const error_code& ec) {
    if (alive.expired()) return;
    stall_timer_armed_ = false;
    if (!ec) MakeRoom();
  });
}

void Registrar::ArmDeadline(const std::shared_ptr<Connection>& conn) {
  // Counted from the connection's arrival and never renewed.
  conn->deadline.expires_after(core_.limits.registration_deadline);
  conn->deadline.async_wait([this, alive = std::weak_ptr<bool>(core_.alive),
                             weak = std::weak_ptr<Connection>(conn)](const error_code& ec) {
    if (ec || alive.expired()) return;
    if (auto c = weak.lock()) OnDeadline(c);
  });
}

void Registrar::OnDeadline(const std::shared_ptr<Connection>& conn) {
  const auto waiter = std::find_if(waiting_.begin(), waiting_.end(),
                                   [&](const Waiter& w) { return w.conn == conn; });
  if (waiter == waiting_.end()) {
    conn->Abandon();  // running: its pending step fails
    return;
  }
  // Never served: it fails here, as a running exchange would.
  const Waiter w = *waiter;
  waiting_.erase(waiter);
  router_.EndConnection(w.conn, w.table, w.slot);
  core_.counters.Count(RegistrationResult::kFailed);
  if (w.table == core_.table && !conns_.ShuttingDown()) {
    core_.Report("Registering User " + std::to_string(w.slot) + " failed.");
  }
}

asio::awaitable<void> Registrar::SendFullMarker(std::shared_ptr<Connection> conn) {
  const std::uint8_t marker = reg::kFullMarker;
  ArmDeadline(conn);
  error_code ec;
  co_await asio::async_write(conn->socket, asio::buffer(&marker, 1),
                             asio::redirect_error(asio::use_awaitable, ec));
  conn->socket.shutdown(Socket::shutdown_send, ec);
  conns_.Close(conn);
}

asio::awaitable<void> Registrar::Serve(std::shared_ptr<Connection> conn,
                                       std::shared_ptr<UserTable> table, int slot) {
  const std::weak_ptr<bool> alive = core_.alive;
  const RegistrationOutcome outcome = co_await Exchange(conn, table, slot);
  if (alive.expired()) co_return;
  std::erase(registering_, conn);
  ServeWaiting();
  core_.counters.Count(outcome == RegistrationOutcome::kRegistered ? RegistrationResult::kRegistered
                       : conn->version_refused ? RegistrationResult::kVersionMismatch
                                               : RegistrationResult::kFailed);
  if (outcome == RegistrationOutcome::kFailed) {
    if (table == core_.table && !conns_.ShuttingDown()) {
      core_.Report("Registering User " + std::to_string(slot) + " failed.");
    }
    co_return;
  }
  std::make_shared<Session>(core_, router_, conn, table, slot)->Start();
}

asio::awaitable<RegistrationOutcome> Registrar::Exchange(std::shared_ptr<Connection> conn,
                                                         std::shared_ptr<UserTable> table,
                                                         int slot) {
  // The deadline (armed at the arrival) covers the whole exchange; when it
  // passes, or the exchange gives way, the pending read or write fails.
  const std::weak_ptr<bool> alive = core_.alive;
  error_code ec;
  // The step's error goes to ec instead of an exception.
  auto token = [&ec] { return asio::redirect_error(asio::use_awaitable, ec); };
  // After every step: the server still exists, the step worked, and the
  // connection still belongs to the current table.
  auto failed = [&] { return alive.expired() || ec || !router_.Relays(*conn, table); };
  auto progressed = [&] { conn->progress_at = std::chrono::steady_clock::now(); };
  auto fail = [&] {
    if (alive.expired()) return RegistrationOutcome::kFailed;
    conn->deadline.cancel();
    router_.EndConnection(conn, table, slot);
    return RegistrationOutcome::kFailed;
  };

  // 1. Slot assignment.
  const std::uint8_t slot_byte = reg::SlotByte(slot);
  co_await asio::async_write(conn->socket, asio::buffer(&slot_byte, 1), token());
  if (failed()) co_return fail();
  progressed();

  // 2. Version, collected whole (short reads are normal).
  std::array<std::uint8_t, reg::kVersionLength> version{};
  co_await asio::async_read(conn->socket, asio::buffer(version), token());
  if (failed()) co_return fail();
  progressed();

  // 3. Exact comparison with 0.1f.
  const float client_version = reg::VersionFromBytes(version.data());
  if (!reg::IsServerVersion(client_version)) {
    core_.Report(reg::VersionMismatchLine(client_version));
    conn->version_refused = true;
    co_return fail();
  }

  // 4. Capacity message.
  const auto capacity = reg::MakeCapacityMessage(core_.user_count);
  co_await asio::async_write(conn->socket, asio::buffer(capacity), token());
  if (failed()) co_return fail();
  progressed();

  // 5. Name, collected whole.
  reg::Name name{};
  co_await asio::async_read(conn->socket, asio::buffer(name), token());
  if (failed()) co_return fail();

  // 6. Store the name; from here on the slot is a delivery target.
  conn->deadline.cancel();
  UserRecord* record = table->GetSlot(slot);
  if (record == nullptr || record->GetSocket() != conn) co_return fail();
  record->SetName(name);
  conn->SetState(ConnState::kRegistered);
  co_return RegistrationOutcome::kRegistered;
}

}  // namespace quorvane
