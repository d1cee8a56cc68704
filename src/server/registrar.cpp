#include "server/registrar.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "protocol/proxy_header.hpp"
#include "protocol/registration.hpp"
#include "server/ban_list.hpp"
#include "server/session.hpp"
#include "server/tunnel_gate.hpp"

namespace quorvane {

namespace reg = registration;

namespace {

// "800 ms", "2 s".
std::string DurationText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

Registrar::Registrar(CoreState& core, ConnectionSet& conns, Router& router, EndPath& ends)
    : core_(core),
      conns_(conns),
      router_(router),
      ends_(ends),
      review_timer_(core.io.get_executor()) {}

void Registrar::Admit(const std::shared_ptr<Connection>& conn,
                      const std::shared_ptr<UserTable>& table) {
  const std::uint32_t address = conn->remote_address;
  const auto from_address = in_progress_.find(address);
  if (from_address != in_progress_.end() &&
      from_address->second >= core_.limits.max_registering_per_address) {
    // Closed before it takes a slot, with nothing sent.
    Report(busy_lines_, "Connection from " + AddressText(address) +
                            " refused: " + std::to_string(from_address->second) +
                            " registrations from that address are in progress.");
    conns_.Close(conn);
    return;
  }
  Track(*conn);
  ArmDeadline(conn);
  // Newcomers already waiting for a slot go first.
  const int slot = newcomers_.empty() ? table->TakeSlot(conn) : -1;
  if (slot != -1) {
    Begin(conn, table, slot);
  } else {
    // Each exchange holding a slot now has, within twice the stall time,
    // registered, failed or stalled: it can complete its version step once
    // more, and then must register before it stalls again.
    newcomers_.push_back({conn, table, Clock::now() + 2 * core_.limits.stall_time});
  }
  Review();
}

void Registrar::Begin(const std::shared_ptr<Connection>& conn,
                      const std::shared_ptr<UserTable>& table, int slot) {
  conn->table = table;
  conn->slot = slot;
  if (registering_.size() < core_.limits.max_registering && waiting_.empty()) {
    Start(conn, table, slot);
    return;
  }
  waiting_.push_back({conn, table, slot});
}

void Registrar::Start(const std::shared_ptr<Connection>& conn,
                      const std::shared_ptr<UserTable>& table, int slot) {
  conn->progress_at = Clock::now();
  registering_.push_back(conn);
  asio::co_spawn(core_.io, Serve(conn, table, slot), asio::detached);
}

void Registrar::RefuseFull(const std::shared_ptr<Connection>& conn) {
  Untrack(*conn);
  core_.counters.Count(RegistrationResult::kFull);
  Report(full_lines_, "Server full.");
  asio::co_spawn(core_.io, SendFullMarker(conn), asio::detached);
}

void Registrar::CloseAll() {
  auto running = registering_;
  for (auto& c : running) conns_.Close(c);
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& w : waiting) {
    Untrack(*w.conn);
    conns_.Close(w.conn);
  }
  auto newcomers = std::move(newcomers_);
  newcomers_.clear();
  for (auto& n : newcomers) {
    Untrack(*n.conn);
    conns_.Close(n.conn);
  }
}

void Registrar::ServeWaiting() {
  while (!waiting_.empty() && registering_.size() < core_.limits.max_registering) {
    Waiter next = std::move(waiting_.front());
    waiting_.pop_front();
    if (next.conn->IsOpen()) {
      Start(next.conn, next.table, next.slot);
    } else {
      Untrack(*next.conn);
    }
  }
}

void Registrar::Review() {
  const auto now = Clock::now();
  auto next = ServeNewcomers(now);
  if (const auto room = MakeRoom(now); room && (!next || *room < *next)) next = room;
  if (!next || (review_at_ && *review_at_ <= *next)) return;
  // An earlier wake-up replaces a later one (whose wait ends as aborted).
  review_at_ = *next;
  review_timer_.expires_at(*next);
  review_timer_.async_wait([this, alive = std::weak_ptr<bool>(core_.alive)](const error_code& ec) {
    if (ec || alive.expired()) return;
    review_at_.reset();
    Review();
  });
}

std::optional<Registrar::Clock::time_point> Registrar::ServeNewcomers(Clock::time_point now) {
  while (!newcomers_.empty()) {
    Newcomer& first = newcomers_.front();
    if (!first.conn->IsOpen() || first.table != core_.table) {
      Untrack(*first.conn);
      conns_.Close(first.conn);
      newcomers_.pop_front();
      continue;
    }
    int slot = first.table->TakeSlot(first.conn);
    std::optional<Clock::time_point> next_stall;
    if (slot == -1) {
      if (const auto stalled = Stalled(first.table, now, &next_stall)) {
        TakeOver(stalled);
        slot = first.table->TakeSlot(first.conn);
      }
    }
    if (slot != -1) {
      const Newcomer served = std::move(first);
      newcomers_.pop_front();
      Begin(served.conn, served.table, slot);
      continue;
    }
    // Every slot holds a registered player, or its wait is over while
    // every exchange progresses: the table is full.
    if (now >= first.until || !HoldsExchanges(first.table)) {
      const auto refused = std::move(first.conn);
      newcomers_.pop_front();
      RefuseFull(refused);
      continue;
    }
    // Later newcomers wait behind this one.
    return next_stall && *next_stall < first.until ? *next_stall : first.until;
  }
  return std::nullopt;
}

std::optional<Registrar::Clock::time_point> Registrar::MakeRoom(Clock::time_point now) {
  if (waiting_.empty()) return std::nullopt;
  // One stalled exchange gives way per waiting connection; exchanges given
  // up already but not yet ended count as room on the way.
  std::size_t on_the_way = 0;
  for (const auto& c : registering_) on_the_way += c->abandoned ? 1 : 0;
  std::size_t needed = waiting_.size() > on_the_way ? waiting_.size() - on_the_way : 0;
  std::optional<Clock::time_point> next_stall;
  for (const auto& c : registering_) {
    if (needed == 0) break;
    if (c->abandoned) continue;
    if (now - c->progress_at >= core_.limits.stall_time) {
      c->Abandon();
      --needed;
    } else if (!next_stall || c->progress_at + core_.limits.stall_time < *next_stall) {
      next_stall = c->progress_at + core_.limits.stall_time;
    }
  }
  return needed == 0 ? std::nullopt : next_stall;
}

std::shared_ptr<Connection> Registrar::Stalled(const std::shared_ptr<UserTable>& table,
                                               Clock::time_point now,
                                               std::optional<Clock::time_point>* next_stall) const {
  std::shared_ptr<Connection> stalled;
  for (const auto& c : registering_) {
    // One given up already frees its slot on its own, soon.
    if (c->abandoned || !c->IsOpen() || c->table.lock() != table) continue;
    const auto stalls_at = c->progress_at + core_.limits.stall_time;
    if (stalls_at <= now) {
      if (!stalled || c->progress_at < stalled->progress_at) stalled = c;
    } else if (next_stall != nullptr && (!*next_stall || stalls_at < **next_stall)) {
      *next_stall = stalls_at;
    }
  }
  return stalled;
}

bool Registrar::HoldsExchanges(const std::shared_ptr<UserTable>& table) const {
  return std::any_of(registering_.begin(), registering_.end(),
                     [&](const auto& c) { return c->table.lock() == table; }) ||
         std::any_of(waiting_.begin(), waiting_.end(),
                     [&](const Waiter& w) { return w.table == table; });
}

void Registrar::TakeOver(const std::shared_ptr<Connection>& stalled) {
  // Ended here, at once, so that its slot is free now; its exchange, when
  // its pending step fails, finds it gone from registering_ and ends quietly.
  // (The registrar never runs inside a delivery, so the end finishes now.)
  const int slot = stalled->slot;
  std::erase(registering_, stalled);
  Untrack(*stalled);
  ends_.End(stalled, DropReason::kTakenOver);
  core_.counters.Count(RegistrationResult::kFailed);
  Report(takeover_lines_,
         "Registering User " + std::to_string(slot) + " failed: no step completed for " +
             DurationText(core_.limits.stall_time) + "; its slot went to a newcomer.");
  ServeWaiting();
}

void Registrar::Track(Connection& conn) {
  if (conn.counted_registering) return;
  conn.counted_registering = true;
  ++in_progress_[conn.remote_address];
}

void Registrar::Untrack(Connection& conn) {
  if (!conn.counted_registering) return;
  conn.counted_registering = false;
  const auto it = in_progress_.find(conn.remote_address);
  if (it != in_progress_.end() && --it->second == 0) in_progress_.erase(it);
}

void Registrar::Report(LineLimiter& limiter, std::string text) {
  if (auto line = limiter.Pass(std::move(text))) core_.Report(std::move(*line));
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
  const auto newcomer = std::find_if(newcomers_.begin(), newcomers_.end(),
                                     [&](const Newcomer& n) { return n.conn == conn; });
  if (newcomer != newcomers_.end()) {
    // Still without a slot (a deadline shorter than the stall time).
    newcomers_.erase(newcomer);
    RefuseFull(conn);
    return;
  }
  const auto waiter = std::find_if(waiting_.begin(), waiting_.end(),
                                   [&](const Waiter& w) { return w.conn == conn; });
  conn->timed_out = true;
  if (waiter == waiting_.end()) {
    conn->Abandon();  // running: its pending step fails
    return;
  }
  // Never served: it fails here, as a running exchange would.
  const Waiter w = *waiter;
  waiting_.erase(waiter);
  Untrack(*w.conn);
  ends_.End(w.conn, DropReason::kRegistrationTimedOut);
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
  // Not there: taken over by a newcomer, which ended and reported it.
  if (std::erase(registering_, conn) == 0) co_return;
  Untrack(*conn);
  core_.counters.Count(outcome == RegistrationOutcome::kRegistered ? RegistrationResult::kRegistered
                       : conn->version_refused ? RegistrationResult::kVersionMismatch
                                               : RegistrationResult::kFailed);
  if (outcome == RegistrationOutcome::kFailed) {
    // A refused PROXY header has its own row.
    if (table == core_.table && !conn->header_refused && !conns_.ShuttingDown()) {
      core_.Report("Registering User " + std::to_string(slot) + " failed.");
    }
  } else {
    std::make_shared<Session>(core_, router_, ends_, conn, table, slot)->Start();
  }
  // Room for a waiting connection; a slot freed, or one fewer exchange that
  // could stall: newcomers may be served (or learn that the table is full).
  ServeWaiting();
  Review();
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
  auto fail = [&] {
    if (alive.expired()) return RegistrationOutcome::kFailed;
    conn->deadline.cancel();
    ends_.End(conn, conn->timed_out ? DropReason::kRegistrationTimedOut
                                    : DropReason::kRegistrationFailed);
    return RegistrationOutcome::kFailed;
  };

  // 1. Slot assignment. Progress is a step the client completes (a whole
  // field received), never a single byte, and never one of our own writes.
  const std::uint8_t slot_byte = reg::SlotByte(slot);
  co_await asio::async_write(conn->socket, asio::buffer(&slot_byte, 1), token());
  if (failed()) co_return fail();

  // 2. Version, collected whole (short reads are normal).
  std::array<std::uint8_t, reg::kVersionLength> version{};
  co_await asio::async_read(conn->socket, asio::buffer(version), token());
  if (failed()) co_return fail();
  conn->progress_at = Clock::now();  // a step completed

  // A PROXY header from an address that is not a trusted tunnel, which
  // arrived after the slot byte went out: refused like one that came before.
  if (core_.tunnels != nullptr && core_.tunnels->On() && conn->tunnel_address == 0 &&
      proxy_header::StartsLikeHeader(version)) {
    conn->deadline.cancel();
    conn->header_refused = true;
    core_.tunnels->RefuseUntrusted(conn);
    co_return RegistrationOutcome::kFailed;
  }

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
