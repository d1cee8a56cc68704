#pragma once
// CServer: the server object. It holds the listening socket, the user table,
// the reporting target and the user count, and carries delivery, kick,
// registration, the accept loop and the per-client session loop, each in a
// room of its own:
//
//   ConnectionAcceptor  listening socket, accept loop, back-off
//   Registrar           registration exchange, deadline, ceiling
//   Session             a registered client's read loop and framing
//   Router              SendToAll / SendToOthers / SendToUser: who receives
//   EndPath             every end of a connection, with its reason
//   OutboundWriter      output limit, pacing, non-blocking writes
//   ConnectionSet       live connections, closing, program end
//
// Every socket lives on one I/O thread (one io_context). A message read by a
// Session is framed, routed, appended to each receiver's OutboundBuffer and
// written at the end of the loop pass (or, under load, at the receiver's
// pacing tick). Nobody waits for a slow receiver; one past its output limit
// is dropped after the delivery that found it.
//
// Thread rule: every member, constructors and destructor included, runs on
// the I/O thread (or before that thread runs the io_context); the entry
// points check it in debug and sanitizer builds. Other threads reach the
// server only by posting work to its io_context. The object must outlive the
// io_context's run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <unordered_map>

#include "platform/asio.hpp"
#include "server/ban_list.hpp"
#include "server/connection_acceptor.hpp"
#include "server/connection_end.hpp"
#include "server/connection_set.hpp"
#include "server/core_state.hpp"
#include "server/outbound_writer.hpp"
#include "server/registrar.hpp"
#include "server/report_target.hpp"
#include "server/router.hpp"
#include "server/server_limits.hpp"
#include "server/server_stats.hpp"
#include "server/tunnel_gate.hpp"
#include "server/user_table.hpp"

namespace quorvane {

// Largest user count a start accepts; above it the start fails with a log line.
inline constexpr int kMaxUserCount = 100000;
// Largest port number; a start with a port outside 0..kMaxPort fails with a log line.
inline constexpr int kMaxPort = 65535;

class CServer {
 public:
  // Stopped server: no socket, no table, user count 0.
  explicit CServer(asio::io_context& io, ServerLimits limits = {});
  // Working construction: table of max_users + 1 slots, listening socket
  // bound to port, then through window the start line with the port bound
  // (the one the system chose for port 0) and the line that says where
  // players can reach it. Its user count is the slot count, max_users + 1;
  // a start copies everything into the live server with CopyFrom and then
  // sets the live server's count to max_users, the highest slot (the count
  // has these two readings). A port outside 0..kMaxPort, a user count above
  // kMaxUserCount, a failed socket or a failed bind leave it without a
  // listening socket, with one line saying why and no start line.
  CServer(asio::io_context& io, int port, int max_users, ReportTarget* window,
          ServerLimits limits = {});
  // Sends the shutdown notice to each registered user, best effort without
  // blocking, and closes every connection. Does not close the listener.
  ~CServer();
  CServer(const CServer&) = delete;
  CServer& operator=(const CServer&) = delete;

  // Takes over user count, listening socket and table of other (not the
  // window); other is left without them. Returns *this.
  CServer& CopyFrom(CServer& other);
  // The reporting target (may be null: nothing is reported). Any thread
  // before the I/O thread runs; I/O thread after.
  void SetWindow(ReportTarget* window) { core_.window = window; }
  ReportTarget* GetWindow() const { return core_.window; }
  // fn hears the slot of each player right after it has registered (its
  // login row and user row are written), on the I/O thread; null: nobody.
  // I/O thread.
  void OnRegistered(std::function<void(int slot)> fn) { core_.registered = std::move(fn); }
  // Highest slot number that delivery visits.
  void SetUserCount(int count);
  // True while a listening socket is open.
  bool IsRunning() const { return listener_ != nullptr && listener_->is_open(); }
  // The bound port (0 when stopped).
  std::uint16_t LocalPort() const;
  // The current user table (null when stopped).
  const std::shared_ptr<UserTable>& GetTable() const { return core_.table; }
  // The limits this server runs with.
  const ServerLimits& Limits() const { return core_.limits; }

  // Starts the accept loop on the listening socket (no-op when stopped).
  void StartAccepting();
  // Stop: ends registrations in progress at once; every registered user
  // gets the shutdown notice after what is queued for it, then its
  // connection closes (at the latest after the shutdown grace time); then
  // the listening socket closes. Leaves the server without table and with
  // user count 0; a later start begins with no connection of this one.
  void Stop();

  // Delivery. Each returns 0. Messages are queued whole and in order.
  int SendToAll(const std::uint8_t* data, int length);
  int SendToUser(int slot, const std::uint8_t* data, int length);
  int SendToOthers(const std::uint8_t* data, int length, int sender);
  // Drops a user for reason (the operator's kick, or a ban): closes its
  // connection, removes its row, frees the slot, logs the kick line with the
  // reason and sends the departure notice. 1 if the slot was free.
  int DropUser(int slot, DropReason reason = DropReason::kKicked);

  // Program end: every registered client (of any start) gets "/qui" after
  // what is queued for it, then its connection closes; connections that are
  // still registering close at once. done runs once all are closed or the
  // grace time is over.
  void Shutdown(std::function<void()> done);

  // The bans a new connection is checked against (null: none). A banned
  // address is closed at once, before it takes a slot, with nothing sent.
  void SetBanList(std::shared_ptr<const BanList> bans);
  // Slots of the registered users whose address lies in range.
  std::vector<int> UsersIn(const AddressRange& range) const;

  // The live server at this moment: counters, connections by state, the
  // registered players.
  ServerSnapshot Snapshot() const;
  // The counters since the program started.
  const CoreCounters& Counters() const { return core_.counters; }
  // Keeps (true) or forgets (false) the newest text messages players send
  // to everyone; kept across Stop and Start.
  void KeepChat(bool on);
  // Adds a gate asked about each text message before it is relayed, after
  // the gates added before it; gate must outlive the server (not owned).
  // I/O thread, or before it runs.
  void AddTextGate(TextGate* gate) { core_.text_gates.push_back(gate); }
  // Adds a gate asked before every gate added so far (the lobby's, which
  // must see a held player's texts before anything else does).
  void AddFirstTextGate(TextGate* gate) { core_.text_gates.insert(core_.text_gates.begin(), gate); }
  // Forgets gate (not asked any more). I/O thread.
  void RemoveTextGate(TextGate* gate) { std::erase(core_.text_gates, gate); }
  // Sets the gate asked about each player that registers (null: nobody is
  // held); gate must outlive the server (not owned). I/O thread, or before
  // it runs.
  void SetHoldGate(HoldGate* gate) { core_.hold_gate = gate; }
  // Lets the held player in slot in: the others get its connect notice,
  // relaying to and from it begins, the registration listener hears of it.
  // False when slot holds no held player.
  bool Admit(int slot);
  // True when slot holds a registered player that is held.
  bool IsHeld(int slot) const;
  // The text messages kept, or null when KeepChat is off.
  const ChatRing* Chat() const { return core_.chat.get(); }

  // Number of live connections (registering, registered, or draining).
  std::size_t ConnectionCount() const { return conns_.Count(); }

 private:
  // A connection accepted for table: refused when banned, else admitted by
  // the Registrar (a slot, a wait for one, or the full marker).
  void OnAccepted(Socket socket, const std::shared_ptr<UserTable>& table);
  // A connection from a trusted tunnel: its PROXY header, then the ban
  // check on the address it names, then the Registrar.
  asio::awaitable<void> AdmitTunnelled(std::shared_ptr<Connection> conn,
                                       std::shared_ptr<UserTable> table);
  // True (counted and logged) when address is banned.
  bool RefusedByBan(std::uint32_t address);
  // Logs a banned address's refusal, at most once a minute per address.
  void ReportBanned(std::uint32_t address, const Ban& ban);
  Executor executor() { return core_.io.get_executor(); }

  CoreState core_;
  std::shared_ptr<Acceptor> listener_;  // null or closed: stopped
  ConnectionSet conns_;
  EndPath ends_;  // refers to writer_ and router_, built after it
  OutboundWriter writer_;
  Router router_;
  Registrar registrar_;
  ConnectionAcceptor acceptor_;
  TunnelGate tunnels_;  // PROXY headers from trusted tunnels
  std::shared_ptr<const BanList> bans_;
  // When each banned address's refusal was last logged.
  std::unordered_map<std::uint32_t, std::chrono::steady_clock::time_point> ban_logged_;
};

}  // namespace quorvane
