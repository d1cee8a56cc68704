#include "server/registrar.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "protocol/registration.hpp"
#include "server/session.hpp"

namespace quorvane {

namespace reg = registration;

Registrar::Registrar(CoreState& core, ConnectionSet& conns, Router& router)
    : core_(core), conns_(conns), router_(router) {}

void Registrar::Begin(const std::shared_ptr<Connection>& conn,
                      const std::shared_ptr<UserTable>& table, int slot) {
  registering_.push_back(conn);
  if (registering_.size() > core_.limits.max_registering) AbandonOldest();
  asio::co_spawn(core_.io, Serve(conn, table, slot), asio::detached);
}

void Registrar::RefuseFull(const std::shared_ptr<Connection>& conn) {
  asio::co_spawn(core_.io, SendFullMarker(conn), asio::detached);
}

void Registrar::CloseAll() {
  auto pending = registering_;
  for (auto& c : pending) conns_.Close(c);
}

void Registrar::AbandonOldest() {
  // Half-open handshakes must not hold slots: the oldest one gives way.
  // Those already abandoned but not yet resumed are skipped, so a burst
  // gives up one handshake per arrival beyond the ceiling.
  const auto it = std::find_if(registering_.begin(), registering_.end(),
                               [](const auto& c) { return !c->abandoned; });
  if (it != registering_.end()) (*it)->Abandon();
}

void Registrar::ArmDeadline(const std::shared_ptr<Connection>& conn) {
  // Counted from the connection's arrival and never renewed.
  conn->deadline.expires_after(core_.limits.registration_deadline);
  conn->deadline.async_wait([weak = std::weak_ptr<Connection>(conn)](const error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->Abandon();
  });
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
  // The deadline covers the whole exchange; when it passes, the pending read
  // or write fails.
  ArmDeadline(conn);
  const std::weak_ptr<bool> alive = core_.alive;
  error_code ec;
  // The step's error goes to ec instead of an exception.
  auto token = [&ec] { return asio::redirect_error(asio::use_awaitable, ec); };
  // After every step: the server still exists, the step worked, and the
  // connection still belongs to the current table.
  auto failed = [&] { return alive.expired() || ec || !router_.Relays(*conn, table); };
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

  // 2. Version, collected whole (short reads are normal).
  std::array<std::uint8_t, reg::kVersionLength> version{};
  co_await asio::async_read(conn->socket, asio::buffer(version), token());
  if (failed()) co_return fail();

  // 3. Exact comparison with 0.1f.
  const float client_version = reg::VersionFromBytes(version.data());
  if (!reg::IsServerVersion(client_version)) {
    core_.Report(reg::VersionMismatchLine(client_version));
    co_return fail();
  }

  // 4. Capacity message.
  const auto capacity = reg::MakeCapacityMessage(core_.user_count);
  co_await asio::async_write(conn->socket, asio::buffer(capacity), token());
  if (failed()) co_return fail();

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
