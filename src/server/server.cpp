#include "server/server.hpp"

#include <ctime>
#include <new>

#include "platform/sockets.hpp"
#include "protocol/registration.hpp"
#include "protocol/wire.hpp"
#include "server/io_thread.hpp"
#include "server/reach_line.hpp"

namespace quorvane {

CServer::CServer(asio::io_context& io, ServerLimits limits)
    : core_(io, std::move(limits)),
      conns_(io),
      ends_(core_, conns_, router_, writer_),
      writer_(io, core_.limits, core_.counters, ends_),
      router_(core_, conns_, writer_, ends_),
      registrar_(core_, conns_, router_, ends_),
      acceptor_(core_,
                [this](Socket socket, const std::shared_ptr<UserTable>& table) {
                  OnAccepted(std::move(socket), table);
                }),
      tunnels_(core_, ends_) {
  core_.tunnels = &tunnels_;
  tunnels_.Configure(core_.limits.proxy_from);  // a start refuses text it cannot read
}

CServer::CServer(asio::io_context& io, int port, int max_users, ReportTarget* window,
                 ServerLimits limits)
    : CServer(io, std::move(limits)) {
  auto say = [window](std::string text) {
    if (window != nullptr) window->AddEvent(std::move(text));
  };
  // A number outside the port range is refused, not cut to its low 16 bits
  // (which would listen on a port nobody asked for).
  if (port < 0 || port > kMaxPort) {
    say("Server not started: port " + std::to_string(port) + " is not a port number (0 to " +
        std::to_string(kMaxPort) + ").");
    return;
  }
  // A count past the limit would only exhaust memory or time; refuse it.
  if (max_users > kMaxUserCount) {
    say("Server not started: " + std::to_string(max_users) + " users is more than " +
        std::to_string(kMaxUserCount) + ".");
    return;
  }
  try {
    core_.table = std::make_shared<UserTable>(max_users + 1);
  } catch (const std::bad_alloc&) {
    say("Server not started: no memory for " + std::to_string(max_users) + " users.");
    return;
  }
  if (!tunnels_.Configure(core_.limits.proxy_from)) {
    say("Server not started: the tunnels to trust, '" + core_.limits.proxy_from +
        "', are not IPv4 addresses or networks (a.b.c.d or a.b.c.d/n, separated by commas).");
    core_.table.reset();
    return;
  }
  core_.user_count = max_users + 1;
  listener_ = ConnectionAcceptor::Listen(io, static_cast<std::uint16_t>(port),
                                         core_.limits.bind_address, say);
  if (!listener_) return;  // the failure has its own line; nothing was started
  // The port actually bound: for port 0 the one the system chose.
  error_code ec;
  const auto bound = listener_->local_endpoint(ec);
  const std::uint16_t bound_port = ec ? static_cast<std::uint16_t>(port) : bound.port();
  const std::uint32_t bound_address = ec ? 0 : bound.address().to_v4().to_uint();
  say("Server started on port " + std::to_string(bound_port));
  say(ReachLine(
      bound_address, bound_port,
      bound_address == 0 ? platform::LocalIPv4Addresses() : std::vector<platform::LocalAddress>{}));
}

CServer::~CServer() {
  *core_.alive = false;
  core_.alive.reset();
}

void CServer::KeepChat(bool on) {
  AssertInIoThread(executor(), "CServer::KeepChat");
  if (!on) {
    core_.chat.reset();
  } else if (!core_.chat) {
    core_.chat = std::make_unique<ChatRing>();
  }
}

CServer& CServer::CopyFrom(CServer& other) {
  AssertInIoThread(executor(), "CServer::CopyFrom");
  if (&other == this) return *this;
  core_.user_count = other.core_.user_count;
  if (listener_ && listener_ != other.listener_) {
    error_code ignored;
    listener_->close(ignored);
  }
  listener_ = std::move(other.listener_);
  core_.table = std::move(other.core_.table);
  tunnels_.Configure(other.core_.limits.proxy_from);
  other.core_.user_count = 0;
  return *this;
}

void CServer::SetUserCount(int count) {
  AssertInIoThread(executor(), "CServer::SetUserCount");
  core_.user_count = count;
}

std::uint16_t CServer::LocalPort() const {
  if (!IsRunning()) return 0;
  error_code ec;
  const auto endpoint = listener_->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void CServer::StartAccepting() {
  AssertInIoThread(executor(), "CServer::StartAccepting");
  if (!IsRunning() || conns_.ShuttingDown()) return;
  acceptor_.Start(listener_, core_.table);
}

void CServer::OnAccepted(Socket socket, const std::shared_ptr<UserTable>& table) {
  if (conns_.ShuttingDown() || table != core_.table) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  ++core_.counters.connections_accepted;
  error_code ignored;
  const auto remote = socket.remote_endpoint(ignored);
  const std::uint32_t address = remote.address().is_v4() ? remote.address().to_v4().to_uint() : 0;
  // Through a trusted tunnel the real address comes in the PROXY header:
  // the ban check waits for it.
  const bool tunnelled = tunnels_.On() && tunnels_.Trusted(address);
  if (!tunnelled && RefusedByBan(address)) {
    socket.close(ignored);
    return;
  }
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);  // relayed bytes are sent without waiting
  // A header from anyone else is refused; one that has arrived already is
  // refused before the server sends a byte (a later one at the version step).
  const bool untrusted_header = tunnels_.On() && !tunnelled && TunnelGate::HeaderWaiting(socket);
  auto conn = conns_.Add(std::move(socket));
  conn->remote_address = address;
  conn->connected_at = static_cast<std::int64_t>(std::time(nullptr));
  writer_.ReserveForReceivers(conns_.Count());
  ends_.ReserveForReceivers(conns_.Count());
  if (tunnelled) {
    conn->tunnel_address = address;
    asio::co_spawn(core_.io, AdmitTunnelled(conn, table), asio::detached);
  } else if (untrusted_header) {
    tunnels_.RefuseUntrusted(conn);
  } else {
    registrar_.Admit(conn, table);
  }
}

asio::awaitable<void> CServer::AdmitTunnelled(std::shared_ptr<Connection> conn,
                                              std::shared_ptr<UserTable> table) {
  const std::weak_ptr<bool> alive = core_.alive;
  const bool read = co_await tunnels_.ReadHeader(conn);
  if (alive.expired() || !read) co_return;
  if (!conn->IsOpen() || conns_.ShuttingDown() || table != core_.table) {
    conns_.Close(conn);
    co_return;
  }
  // The accept-time checks, now for the address the header names.
  if (RefusedByBan(conn->remote_address)) {
    conns_.Close(conn);
    co_return;
  }
  registrar_.Admit(conn, table);
}

bool CServer::RefusedByBan(std::uint32_t address) {
  if (!bans_) return false;
  const Ban* ban = bans_->Match(address, BanClock::now());
  if (ban == nullptr) return false;
  // Closed at once, nothing sent, no slot taken.
  ++core_.counters.refused_banned;
  ReportBanned(address, *ban);
  return true;
}

void CServer::SetBanList(std::shared_ptr<const BanList> bans) {
  AssertInIoThread(executor(), "CServer::SetBanList");
  bans_ = std::move(bans);
}

std::vector<int> CServer::UsersIn(const AddressRange& range) const {
  std::vector<int> slots;
  const auto& table = core_.table;
  if (!table) return slots;
  for (int i = 1; i < table->SlotCount(); ++i) {
    const UserRecord* record = table->GetSlot(i);
    if (table->IsRegistered(i) && range.Contains(record->GetSocket()->remote_address)) {
      slots.push_back(i);
    }
  }
  return slots;
}

void CServer::ReportBanned(std::uint32_t address, const Ban& ban) {
  // A banned flood must not flood the log: one line a minute per address,
  // and the memory of those lines stays small.
  const auto now = std::chrono::steady_clock::now();
  constexpr auto kQuiet = std::chrono::minutes(1);
  constexpr std::size_t kRemembered = 4096;
  if (ban_logged_.size() >= kRemembered) {
    std::erase_if(ban_logged_, [&](const auto& entry) { return now - entry.second >= kQuiet; });
    if (ban_logged_.size() >= kRemembered) ban_logged_.clear();
  }
  auto [it, fresh] = ban_logged_.try_emplace(address, now);
  if (!fresh && now - it->second < kQuiet) return;
  it->second = now;
  core_.Report("Connection from " + AddressText(address) + " refused: banned" +
               (ban.reason.empty() ? std::string() : " (" + ban.reason + ")") + ".");
}

void CServer::Stop() {
  AssertInIoThread(executor(), "CServer::Stop");
  // Exchanges in progress belong to the table that is going away: end them
  // quietly so that none of them turns into a user of a later start.
  registrar_.CloseAll();
  // What is left before registering is a tunnel's connection still waiting
  // for its PROXY header: closed now, not at its header deadline.
  for (const auto& conn : conns_.Snapshot()) {
    if (conn->state() == ConnState::kRegistering) conns_.Close(conn);
  }
  // Every registered player is told, as at the program's end, and its
  // connection drains and closes; none stays attached to a table that no
  // longer relays. Those that do not close by themselves are closed after
  // the grace time.
  std::vector<std::weak_ptr<Connection>> told;
  if (core_.table) {
    for (const auto& conn : conns_.Snapshot()) {
      if (!conn->IsRegistered() || conn->table.lock() != core_.table) continue;
      told.push_back(conn);
      ends_.End(conn, DropReason::kShutdown);
    }
  }
  conns_.CloseAfter(std::move(told), core_.limits.shutdown_grace);
  if (listener_) {
    error_code ignored;
    listener_->close(ignored);
    listener_.reset();
  }
  core_.table.reset();
  core_.user_count = 0;
}

int CServer::SendToAll(const std::uint8_t* data, int length) {
  AssertInIoThread(executor(), "CServer::SendToAll");
  return router_.SendToAll(data, length);
}

int CServer::SendToUser(int slot, const std::uint8_t* data, int length) {
  AssertInIoThread(executor(), "CServer::SendToUser");
  return router_.SendToUser(slot, data, length);
}

int CServer::SendToOthers(const std::uint8_t* data, int length, int sender) {
  AssertInIoThread(executor(), "CServer::SendToOthers");
  return router_.SendToOthers(data, length, sender);
}

bool CServer::IsHeld(int slot) const {
  const auto& table = core_.table;
  return table && table->IsRegistered(slot) && table->GetSlot(slot)->GetSocket()->held;
}

bool CServer::Admit(int slot) {
  AssertInIoThread(executor(), "CServer::Admit");
  if (!IsHeld(slot)) return false;
  const UserRecord& record = *core_.table->GetSlot(slot);
  record.GetSocket()->held = false;
  const auto notice = wire::MakeConnectNotice(slot);
  router_.SendToOthers(notice.data(), static_cast<int>(notice.size()), slot);
  if (core_.window != nullptr) {
    const std::string name = registration::NameText(record.name);
    core_.window->RemoveUserRow(slot, UserRowName(name, true));
    core_.window->AddUserRow(slot, name);
  }
  if (core_.registered) core_.registered(slot);
  return true;
}

int CServer::DropUser(int slot, DropReason reason) {
  AssertInIoThread(executor(), "CServer::DropUser");
  return ends_.EndSlot(slot, reason);
}

ServerSnapshot CServer::Snapshot() const {
  AssertInIoThread(core_.io.get_executor(), "CServer::Snapshot");
  ServerSnapshot snap;
  snap.running = IsRunning();
  snap.port = LocalPort();
  snap.capacity = core_.table ? core_.user_count : 0;
  snap.counters = core_.counters;
  snap.pacing_interval_us = writer_.PacingIntervalMicroseconds();
  for (const auto& conn : conns_.Snapshot()) {
    switch (conn->state()) {
      case ConnState::kRegistering:
        ++snap.registering;
        break;
      case ConnState::kRegistered:
        ++snap.registered;
        break;
      case ConnState::kDraining:
        ++snap.draining;
        break;
      case ConnState::kClosed:
        break;
    }
  }
  const auto& table = core_.table;
  if (!table) return snap;
  const auto now = std::chrono::steady_clock::now();
  for (int slot = 1; slot < table->SlotCount(); ++slot) {
    if (!table->IsRegistered(slot)) continue;
    const UserRecord* record = table->GetSlot(slot);
    const Connection& conn = *record->GetSocket();
    PlayerInfo player;
    player.slot = slot;
    player.connection_id = conn.id;
    registration::Name name{};
    record->GetName(name);
    player.name = registration::NameText(name);
    player.address = conn.remote_address;
    player.connected_since = conn.connected_at;
    player.messages_in = conn.messages_in;
    player.bytes_waiting = conn.out.Size();
    player.lag_seconds = std::chrono::duration<double>(conn.out.Lag(now)).count();
    player.position_known = conn.position_known;
    player.held = conn.held;
    player.x = record->GetX();
    player.y = record->GetY();
    player.z = record->GetZ();
    // Read now, for this snapshot: the kernel's own figure, the client is not asked.
    if (const auto rtt = platform::RoundTripTime(
            static_cast<platform::NativeSocket>(record->GetSocket()->socket.native_handle()))) {
      player.round_trip_ms = static_cast<double>(rtt->count()) / 1000.0;
    }
    snap.players.push_back(std::move(player));
  }
  return snap;
}

void CServer::Shutdown(std::function<void()> done) {
  AssertInIoThread(executor(), "CServer::Shutdown");
  if (listener_) {
    error_code ignored;
    listener_->close(ignored);
  }
  conns_.Shutdown(
      core_.limits.shutdown_grace,
      [this](const std::shared_ptr<Connection>& conn) { ends_.End(conn, DropReason::kShutdown); },
      std::move(done));
}

}  // namespace quorvane
