#include "server/server.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <asio/bind_allocator.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "platform/listener.hpp"
#include "protocol/registration.hpp"
#include "protocol/wire.hpp"

namespace quorvane {

using asio::ip::tcp;
namespace reg = registration;

namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int kListenerBufferBytes = 131072;
constexpr double kRangeLimit = 350.0;

bool IsResourceExhaustion(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == std::errc::too_many_files_open_in_system;
}

}  // namespace

CServer::CServer(asio::io_context& io, ServerLimits limits) : io_(io), limits_(std::move(limits)) {}

CServer::CServer(asio::io_context& io, int port, int max_users, ReportTarget* window,
                 ServerLimits limits)
    : io_(io), limits_(std::move(limits)) {
  auto say = [window](std::string text) {
    if (window != nullptr) window->AddEvent(std::move(text));
  };
  // A count past the limit would only exhaust memory or time; refuse it.
  if (max_users > kMaxUserCount) {
    say("Server not started: " + std::to_string(max_users) + " users is more than " +
        std::to_string(kMaxUserCount) + ".");
    return;
  }
  try {
    table_ = std::make_shared<UserTable>(max_users + 1);
  } catch (const std::bad_alloc&) {
    say("Server not started: no memory for " + std::to_string(max_users) + " users.");
    return;
  }
  user_count_ = max_users + 1;

  auto acceptor = std::make_shared<tcp::acceptor>(io_);
  asio::error_code ec;
  acceptor->open(tcp::v4(), ec);
  if (ec) {
    say("Server INVALID_SOCKET");
  } else {
    asio::error_code ignored;
    acceptor->set_option(asio::socket_base::send_buffer_size(kListenerBufferBytes), ignored);
    acceptor->set_option(asio::socket_base::receive_buffer_size(kListenerBufferBytes), ignored);
    platform::PrepareListener(*acceptor);
  }
  asio::ip::address_v4 address = asio::ip::address_v4::any();
  if (!limits_.bind_address.empty()) {
    asio::error_code parse_error;
    const auto parsed = asio::ip::make_address_v4(limits_.bind_address, parse_error);
    if (!parse_error) address = parsed;
  }
  const auto port16 = static_cast<std::uint16_t>(static_cast<unsigned>(port) & 0xFFFFu);
  if (!ec) acceptor->bind(tcp::endpoint(address, port16), ec);
  if (ec) {
    say("Server binding failed.");
    asio::error_code ignored;
    acceptor->close(ignored);
  } else {
    listener_ = std::move(acceptor);
  }
  say("Server started on port " + std::to_string(port));
}

CServer::~CServer() {
  // Last resort for a server torn down without Shutdown: one non-blocking
  // attempt at the shutdown notice, then close.
  for (auto& c : LiveConnections()) {
    if (c->registered && c->IsOpen()) {
      asio::error_code ignored;
      c->socket.non_blocking(true, ignored);
      c->socket.write_some(asio::buffer(wire::kShutdownNotice), ignored);
    }
    c->Close();
  }
  live_.clear();
}

CServer& CServer::CopyFrom(CServer& other) {
  if (&other == this) return *this;
  user_count_ = other.user_count_;
  if (listener_ && listener_ != other.listener_) {
    asio::error_code ignored;
    listener_->close(ignored);
  }
  listener_ = std::move(other.listener_);
  table_ = std::move(other.table_);
  other.user_count_ = 0;
  return *this;
}

std::uint16_t CServer::LocalPort() const {
  if (!IsRunning()) return 0;
  asio::error_code ec;
  const auto endpoint = listener_->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void CServer::StartAccepting() {
  if (!IsRunning() || shutting_down_) return;
  asio::co_spawn(io_, AcceptLoop(listener_, table_), asio::detached);
}

void CServer::Stop() {
  if (listener_) {
    asio::error_code ignored;
    listener_->close(ignored);
    listener_.reset();
  }
  // Exchanges in progress belong to the table that is going away: end them
  // quietly so that none of them turns into a user of a later start.
  auto pending = registering_;
  for (auto& c : pending) CloseConnection(c);
  table_.reset();
  user_count_ = 0;
}

std::vector<std::shared_ptr<Connection>> CServer::LiveConnections() const {
  std::vector<std::shared_ptr<Connection>> conns;
  conns.reserve(live_.size());
  for (const auto& [id, weak] : live_) {
    if (auto c = weak.lock()) conns.push_back(std::move(c));
  }
  return conns;
}

bool CServer::Relays(const Connection& conn, const std::shared_ptr<UserTable>& table) const {
  return conn.IsOpen() && table == table_ && !shutting_down_;
}

void CServer::Report(std::string text) {
  if (window_ != nullptr) window_->AddEvent(std::move(text));
}

// ---------------------------------------------------------------------------
// Accept loop and registration

asio::awaitable<void> CServer::AcceptLoop(std::shared_ptr<tcp::acceptor> listener,
                                          std::shared_ptr<UserTable> table) {
  asio::error_code ec;
  // A deep backlog: a burst of connections waits in the kernel instead of
  // being dropped and retried by the clients' TCP a second later.
  listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return;
  asio::steady_timer backoff(io_);
  auto backoff_time = std::chrono::milliseconds(50);
  for (;;) {
    auto [accept_error, socket] = co_await listener->async_accept(kAwait);
    if (!listener->is_open() || accept_error == asio::error::operation_aborted) co_return;
    if (accept_error) {
      if (IsResourceExhaustion(accept_error)) {
        // Out of descriptors: retrying at once would spin. Wait, keep
        // serving everyone else, and say so once.
        if (!accept_backoff_logged_) {
          accept_backoff_logged_ = true;
          Report("Server cannot accept connections (" + accept_error.message() + "); retrying.");
        }
        // The episode ends after a quiet spell longer than the longest
        // back-off, so a flood that frees descriptors one at a time is
        // still one episode in the log.
        accept_recovery_timer_.expires_after(std::chrono::seconds(5));
        accept_recovery_timer_.async_wait(
            [this, alive = std::weak_ptr<bool>(alive_)](const asio::error_code& timer_error) {
              if (timer_error || !alive.lock() || !accept_backoff_logged_) return;
              accept_backoff_logged_ = false;
              Report("Server accepting connections again.");
            });
        backoff.expires_after(backoff_time);
        co_await backoff.async_wait(kAwait);
        backoff_time = std::min(backoff_time * 2, std::chrono::milliseconds(1000));
      }
      continue;
    }
    backoff_time = std::chrono::milliseconds(50);
    if (shutting_down_ || table != table_) {
      asio::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);  // relayed bytes are sent without waiting
    auto conn = std::make_shared<Connection>(std::move(socket), next_connection_id_++);
    live_.emplace(conn->id, conn);
    ReserveForReceivers(live_.size());
    const int slot = table->TakeSlot(conn);
    if (slot == -1) {
      Report("Server full.");
      asio::co_spawn(io_, RefuseFull(conn), asio::detached);
      continue;
    }
    conn->table = table;
    conn->slot = slot;
    registering_.push_back(conn);
    if (registering_.size() > limits_.max_registering) FailOldestRegistration();
    asio::co_spawn(io_, ServeClient(conn, table, slot), asio::detached);
  }
}

void CServer::FailOldestRegistration() {
  // Half-open handshakes must not hold slots: the oldest one gives way.
  // Those already failed but not yet resumed are skipped, so a burst fails
  // one handshake per arrival beyond the ceiling.
  const auto it = std::find_if(registering_.begin(), registering_.end(),
                               [](const auto& c) { return !c->timed_out; });
  if (it == registering_.end()) return;
  (*it)->Abandon();
}

void CServer::ArmDeadline(const std::shared_ptr<Connection>& conn) {
  // Counted from the connection's arrival and never renewed.
  conn->deadline.expires_after(limits_.registration_deadline);
  conn->deadline.async_wait([weak = std::weak_ptr<Connection>(conn)](const asio::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->Abandon();
  });
}

asio::awaitable<void> CServer::RefuseFull(std::shared_ptr<Connection> conn) {
  // The full marker is one byte; the connection is then closed.
  const std::uint8_t marker = reg::kFullMarker;
  ArmDeadline(conn);
  co_await asio::async_write(conn->socket, asio::buffer(&marker, 1), kAwait);
  asio::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  CloseConnection(conn);
}

asio::awaitable<void> CServer::ServeClient(std::shared_ptr<Connection> conn,
                                           std::shared_ptr<UserTable> table, int slot) {
  const int result = co_await RegisterUser(conn, table, slot);
  std::erase(registering_, conn);
  if (result != 0) {
    if (table == table_ && !shutting_down_) {
      Report("Registering User " + std::to_string(slot) + " failed.");
    }
    co_return;
  }
  co_await SessionLoop(conn, table, slot);
}

asio::awaitable<int> CServer::RegisterUser(std::shared_ptr<Connection> conn,
                                           std::shared_ptr<UserTable> table, int slot) {
  // The deadline covers the whole exchange; when it passes, the pending read
  // or write fails.
  ArmDeadline(conn);
  auto fail = [this, &conn, &table, slot]() {
    conn->deadline.cancel();
    EndConnection(conn, table, slot);
    return -1;
  };
  auto current = [this, &conn, &table]() { return Relays(*conn, table); };

  // 1. Slot assignment.
  const std::uint8_t slot_byte = reg::SlotByte(slot);
  auto [e1, n1] = co_await asio::async_write(conn->socket, asio::buffer(&slot_byte, 1), kAwait);
  if (e1 || !current()) co_return fail();

  // 2. Version, collected whole (short reads are normal).
  std::array<std::uint8_t, reg::kVersionLength> version{};
  auto [e2, n2] = co_await asio::async_read(conn->socket, asio::buffer(version), kAwait);
  if (e2 || !current()) co_return fail();

  // 3. Exact comparison with 0.1f.
  const float client_version = reg::VersionFromBytes(version.data());
  if (!reg::IsServerVersion(client_version)) {
    Report(reg::VersionMismatchLine(client_version));
    co_return fail();
  }

  // 4. Capacity message.
  const auto capacity = reg::MakeCapacityMessage(user_count_);
  auto [e4, n4] = co_await asio::async_write(conn->socket, asio::buffer(capacity), kAwait);
  if (e4 || !current()) co_return fail();

  // 5. Name, collected whole.
  reg::Name name{};
  auto [e5, n5] = co_await asio::async_read(conn->socket, asio::buffer(name), kAwait);
  if (e5 || !current()) co_return fail();

  // 6. Store the name; from here on the slot is a delivery target.
  conn->deadline.cancel();
  UserRecord* record = table->GetSlot(slot);
  if (record == nullptr || record->socket != conn) co_return fail();
  record->SetName(name);
  conn->registered = true;
  co_return 0;
}

// ---------------------------------------------------------------------------
// Session loop

asio::awaitable<void> CServer::SessionLoop(std::shared_ptr<Connection> conn,
                                           std::shared_ptr<UserTable> table, int slot) {
  // A session relays only while its table is the server's current one; a
  // session that outlives a Stop keeps its connection but relays nothing.
  auto relaying = [&]() { return Relays(*conn, table); };

  {
    const auto notice = wire::MakeConnectNotice(slot);
    if (relaying()) SendToOthers(notice.data(), static_cast<int>(notice.size()), slot);
    const UserRecord* record = table->GetSlot(slot);
    const std::string name = record ? reg::NameText(record->name) : std::string();
    Report(name + " logged in as User " + std::to_string(slot));
    if (window_ != nullptr) window_->AddUserRow(slot, name);
  }

  // Received bytes go straight into the accumulation buffer's tail (at most
  // 1024 per receive); every complete unit is handled before the next one.
  wire::Accumulator acc;
  bool ending = false;
  while (!ending) {
    auto [ec, n] = co_await conn->socket.async_read_some(
        asio::buffer(acc.ReceiveArea(), acc.ReceiveCapacity()),
        asio::bind_allocator(HandlerAllocator<void>(conn->read_memory), kAwait));
    if (ec || n == 0) break;
    acc.Commit(n);
    while (!ending) {
      const wire::Unit unit = acc.Front();
      if (unit.type == wire::UnitType::kIncomplete) break;
      if (unit.type == wire::UnitType::kQuit) {
        ending = true;
        break;
      }
      if (unit.type == wire::UnitType::kBadKind) {
        if (relaying()) {
          Report("Second byte wrong, buffer[1]=" +
                 std::to_string(static_cast<int>(static_cast<std::int8_t>(unit.kind))));
        }
        ending = true;
        break;
      }
      const std::uint8_t* message = acc.FrontData() + unit.inner_offset;
      if (wire::IsPositionKind(unit.kind)) {
        UserRecord* record = table->GetSlot(slot);
        if (record != nullptr && record->socket == conn) {
          record->SetX(message + wire::kPositionOffset);
          record->SetY(message + wire::kPositionOffset + 4);
          record->SetZ(message + wire::kPositionOffset + 8);
        }
      }
      if (relaying()) {
        const int length = static_cast<int>(unit.inner_length);
        if (unit.type == wire::UnitType::kEnvelope) {
          SendToUser(unit.target, message, length);
        } else if (unit.kind == wire::kKindText) {
          SendToAll(message, length);
        } else {
          SendToOthers(message, length, slot);
        }
      }
      acc.Consume(unit.length);
      // Delivery may have dropped this very user (its own buffer overflowed).
      if (!conn->IsOpen()) ending = true;
    }
    acc.Compact();
  }
  EndConnection(conn, table, slot);
}

void CServer::EndConnection(const std::shared_ptr<Connection>& conn,
                            const std::shared_ptr<UserTable>& table, int slot) {
  // The drop reaches only this session's own connection: if the slot was
  // dropped and given to someone else meanwhile, it is left alone.
  const UserRecord* record = table->GetSlot(slot);
  const bool ours = record != nullptr && record->socket == conn;
  if (ours && table == table_ && !shutting_down_) {
    DropUser(slot);
    return;
  }
  if (ours) table->ClearSlot(slot);
  CloseConnection(conn);
}

// ---------------------------------------------------------------------------
// Delivery and kick

int CServer::SendToAll(const std::uint8_t* data, int length) {
  const auto table = table_;
  if (!table || length <= 0) return 0;
  for (int i = 0; i <= user_count_ && i < table->SlotCount(); ++i) {
    if (!table->IsRegistered(i)) continue;
    Deliver(i, *table->GetSlot(i), data, static_cast<std::size_t>(length));
  }
  return 0;
}

int CServer::SendToUser(int slot, const std::uint8_t* data, int length) {
  const auto table = table_;
  if (!table || length <= 0 || !table->IsRegistered(slot)) return 0;
  Deliver(slot, *table->GetSlot(slot), data, static_cast<std::size_t>(length));
  return 0;
}

int CServer::SendToOthers(const std::uint8_t* data, int length, int sender) {
  const auto table = table_;
  if (!table || length < 2) return 0;
  const bool range_limited = wire::IsRangeLimitedKind(static_cast<std::int8_t>(data[1]));
  for (int i = 1; i <= user_count_ && i < table->SlotCount(); ++i) {
    if (!table->IsRegistered(i)) continue;
    if (i == sender) continue;
    // NaN is not greater than the limit, so it passes.
    if (range_limited && table->Distance(sender, i) > kRangeLimit) continue;
    Deliver(i, *table->GetSlot(i), data, static_cast<std::size_t>(length));
  }
  return 0;
}

int CServer::DropUser(int slot) {
  const auto table = table_;
  if (!table || !table->IsOccupied(slot)) return 1;
  UserRecord* record = table->GetSlot(slot);
  const std::shared_ptr<Connection> conn = record->socket;
  const bool had_row = conn->registered;
  CloseConnection(conn);
  reg::Name name{};
  record->GetName(name);
  const std::string name_text = reg::NameText(name);
  if (had_row && window_ != nullptr) window_->RemoveUserRow(slot, name_text);
  table->ClearSlot(slot);
  Report(name_text + " (User: " + std::to_string(slot) + ") kicked.");
  const auto notice = wire::MakeDepartureNotice(slot);
  SendToAll(notice.data(), static_cast<int>(notice.size()));
  return 0;
}

void CServer::Deliver(int slot, UserRecord& record, const std::uint8_t* data, std::size_t length) {
  Connection& conn = *record.socket;
  if (!conn.IsOpen() || conn.close_after_flush) return;
  if (conn.Pending() + length > limits_.output_limit) {
    Report("User " + std::to_string(slot) + " is too slow: more than " +
           std::to_string(limits_.output_limit) + " bytes wait to be sent; dropping.");
    DropUser(slot);
    return;
  }
  Enqueue(conn, data, length);
  if (!conn.dirty) MarkDirty(record.socket);
}

void CServer::Enqueue(Connection& conn, const std::uint8_t* data, std::size_t length) {
  conn.out.insert(conn.out.end(), data, data + length);
}

void CServer::MarkDirty(const std::shared_ptr<Connection>& conn) {
  if (conn->dirty) return;
  conn->dirty = true;
  const auto interval = limits_.flush_interval;
  if (interval.count() > 0 && !pacer_.Request(conn, conn->id, conn->flush_due,
                                              std::chrono::steady_clock::now(), interval)) {
    ArmPaceTimer();
    return;
  }
  dirty_.push_back(conn);
  if (flush_posted_) return;
  flush_posted_ = true;
  // Runs behind the handlers already queued in this pass of the loop, so
  // everything relayed meanwhile goes out in one write per receiver.
  asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.lock()) FlushDirty();
  });
}

void CServer::FlushDirty() {
  flush_posted_ = false;
  flushing_.swap(dirty_);
  for (auto& conn : flushing_) FlushOne(conn);
  flushing_.clear();
}

void CServer::FlushOne(const std::shared_ptr<Connection>& conn) {
  conn->dirty = false;
  if (conn->IsOpen() && !conn->waiting_writable) WriteNow(conn);
}

void CServer::ArmPaceTimer() {
  if (pace_timer_armed_) return;
  const auto tick = pacer_.NextTick(std::chrono::steady_clock::now(), limits_.flush_interval);
  if (!tick) return;
  pace_timer_armed_ = true;
  pace_timer_.expires_at(*tick);
  pace_timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const asio::error_code& ec) {
    if (ec || !alive.lock()) return;
    pace_timer_armed_ = false;
    OnPaceTick();
  });
}

void CServer::ReserveForReceivers(std::size_t receivers) {
  // Grown in steps when connections arrive, so that relaying never
  // allocates: each receiver waits in at most one list at a time, and the
  // burst may hold it twice (a round being written and the next one taken).
  if (dirty_.capacity() >= receivers) return;
  const std::size_t room = std::max<std::size_t>(receivers, 2 * dirty_.capacity());
  dirty_.reserve(room);
  flushing_.reserve(room);
  burst_.reserve(2 * room);
  pacer_.Reserve(room);
}

void CServer::OnPaceTick() {
  const auto interval = limits_.flush_interval;
  const auto now = std::chrono::steady_clock::now();
  const std::size_t first = burst_.size();
  pacer_.TakeDue(now, interval, burst_);
  for (std::size_t i = first; i < burst_.size(); ++i) {
    decltype(pacer_)::Charge(burst_[i]->flush_due, now, interval);
  }
  if (!burst_posted_) WriteBurst();
  ArmPaceTimer();
}

void CServer::WriteBurst() {
  // A phase's writes go out sixteen at a time (about 50 µs of work here),
  // with the loop's other handlers in between: a message read meanwhile still
  // reaches the receivers of this burst that are not written yet, instead of
  // waiting a whole interval for their next turn.
  constexpr std::size_t kWritesPerTurn = 16;
  burst_posted_ = false;
  const std::size_t end = std::min(burst_.size(), burst_next_ + kWritesPerTurn);
  for (; burst_next_ < end; ++burst_next_) FlushOne(burst_[burst_next_]);
  if (burst_next_ < burst_.size()) {
    burst_posted_ = true;
    asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
      if (alive.lock()) WriteBurst();
    });
    return;
  }
  burst_.clear();
  burst_next_ = 0;
}

void CServer::WriteNow(const std::shared_ptr<Connection>& conn) {
  // A direct non-blocking send: on the usual path the bytes go to the
  // kernel at once and no completion handler is involved at all. Only when
  // the kernel's buffer is full does the connection wait to be writable.
  while (conn->out_begin < conn->out.size()) {
    asio::error_code ec;
    const std::size_t n = conn->socket.write_some(
        asio::buffer(conn->out.data() + conn->out_begin, conn->out.size() - conn->out_begin), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Keep the buffer from growing by its sent part while it waits.
      if (conn->out_begin > conn->out.size() / 2) {
        conn->out.erase(conn->out.begin(), conn->out.begin() + static_cast<long>(conn->out_begin));
        conn->out_begin = 0;
      }
      WaitWritable(conn);
      return;
    }
    if (ec) {
      OnWriteFailed(conn);
      return;
    }
    conn->out_begin += n;
  }
  conn->out.clear();
  conn->out_begin = 0;
  if (conn->close_after_flush) {
    // Everything, the shutdown notice last, is written: send FIN and let
    // the session read until the client closes or time runs out.
    asio::error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
}

void CServer::WaitWritable(const std::shared_ptr<Connection>& conn) {
  conn->waiting_writable = true;
  conn->socket.async_wait(
      tcp::socket::wait_write,
      [this, conn, alive = std::weak_ptr<bool>(alive_)](const asio::error_code& ec) {
        conn->waiting_writable = false;
        if (!alive.lock() || !conn->IsOpen()) return;
        if (ec) {
          OnWriteFailed(conn);
          return;
        }
        WriteNow(conn);
      });
}

void CServer::OnWriteFailed(const std::shared_ptr<Connection>& conn) {
  if (!conn->IsOpen()) return;
  if (const auto table = conn->table.lock()) {
    EndConnection(conn, table, conn->slot);
  } else {
    CloseConnection(conn);
  }
}

void CServer::CloseConnection(const std::shared_ptr<Connection>& conn) {
  if (!conn) return;
  conn->Close();
  live_.erase(conn->id);
  CheckShutdownDone();
}

// ---------------------------------------------------------------------------
// Program end

void CServer::Shutdown(std::function<void()> done) {
  shutting_down_ = true;
  shutdown_done_ = std::move(done);
  if (listener_) {
    asio::error_code ignored;
    listener_->close(ignored);
  }
  for (auto& c : LiveConnections()) {
    if (c->registered && c->IsOpen()) {
      Enqueue(*c, wire::kShutdownNotice.data(), wire::kShutdownNotice.size());
      c->close_after_flush = true;
      MarkDirty(c);
    } else {
      CloseConnection(c);
    }
  }
  shutdown_timer_ = std::make_unique<asio::steady_timer>(io_, limits_.shutdown_grace);
  shutdown_timer_->async_wait(
      [this, alive = std::weak_ptr<bool>(alive_)](const asio::error_code& ec) {
        if (ec || !alive.lock()) return;
        for (auto& c : LiveConnections()) c->Close();
        live_.clear();
        CheckShutdownDone();
      });
  CheckShutdownDone();
}

void CServer::CheckShutdownDone() {
  if (!shutting_down_ || !live_.empty() || !shutdown_done_) return;
  if (shutdown_timer_) shutdown_timer_->cancel();
  auto done = std::move(shutdown_done_);
  shutdown_done_ = nullptr;
  done();
}

}  // namespace quorvane
