#pragma once
// CServer: the server object. It holds the listening socket, the user table,
// the reporting target and the user count, and carries delivery, kick,
// registration, the accept loop and the per-client session loop.
//
// Design: every socket lives on one I/O thread (one asio::io_context).
// Delivery appends to each receiver's outbound buffer; receivers touched
// while input is handled are flushed together in a handler posted behind the
// handlers already queued, so messages from many senders share one write.
// Each connection has at most one write in flight. A receiver whose
// outbound bytes pass the output limit is dropped; nobody waits for it.
//
// Thread rule: every member, constructors and destructor included, runs on
// the I/O thread (or before that thread runs the io_context). Other threads
// reach the server only by posting work to its io_context. The object must
// outlive the io_context's run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "server/connection.hpp"
#include "server/flush_pacer.hpp"
#include "server/report_target.hpp"
#include "server/user_table.hpp"

namespace quorvane {

struct ServerLimits {
  // A receiver with more outbound bytes than this is dropped.
  std::size_t output_limit = 1024 * 1024;
  // The whole registration exchange must finish within this time.
  std::chrono::milliseconds registration_deadline{10000};
  // Connections still registering at once; past it the oldest is failed.
  std::size_t max_registering = 128;
  // After the shutdown notice, connections get this long to drain and close.
  std::chrono::milliseconds shutdown_grace{1000};
  // Pacing of writes to each receiver (0: flush after every pass of the
  // event loop). A receiver with a little outbound traffic is flushed at the
  // end of the pass that queued its bytes; one that keeps receiving is
  // written at most about once per interval, in its own phase of the
  // interval, so each write carries several messages (the system calls are
  // the dominant cost) and the writes of different receivers come in two
  // rounds per interval instead of one (see FlushPacer).
  std::chrono::microseconds flush_interval{1700};
  // Local address the listening socket binds to.
  std::string bind_address = "0.0.0.0";
};

// Largest user count a start accepts; above it the start fails with a log line.
inline constexpr int kMaxUserCount = 100000;

class CServer {
 public:
  // Default construction: stopped. No socket, no table, user count 0.
  explicit CServer(asio::io_context& io, ServerLimits limits = {});
  // Working construction: table of max_users + 1 slots, listening socket
  // bound to the low 16 bits of port, start lines through window. User
  // count max_users + 1. A failed socket or bind leaves it stopped.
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
  // The reporting target (may be null: nothing is reported).
  void SetWindow(ReportTarget* window) { window_ = window; }
  ReportTarget* GetWindow() const { return window_; }
  // Highest slot number that delivery visits.
  void SetUserCount(int count) { user_count_ = count; }
  int GetUserCount() const { return user_count_; }
  // True while a listening socket is open.
  bool IsRunning() const { return listener_ != nullptr && listener_->is_open(); }
  // The bound port (0 when stopped).
  std::uint16_t LocalPort() const;
  // The current user table (null when stopped).
  const std::shared_ptr<UserTable>& GetTable() const { return table_; }
  const ServerLimits& Limits() const { return limits_; }
  void SetLimits(const ServerLimits& limits) { limits_ = limits; }

  // Starts the accept loop on the listening socket (no-op when stopped).
  void StartAccepting();
  // Stop: closes the listening socket, fails registrations in progress and
  // leaves the server without table and with user count 0. Registered users
  // keep their connections but are no longer delivery targets.
  void Stop();

  // Delivery. Each returns 0. Messages are queued whole and in order.
  int SendToAll(const std::uint8_t* data, int length);
  int SendToUser(int slot, const std::uint8_t* data, int length);
  int SendToOthers(const std::uint8_t* data, int length, int sender);
  // Drops a user: closes its connection, removes its row, frees the slot,
  // logs the kick line and sends the departure notice. 1 if the slot was free.
  int DropUser(int slot);

  // Program end: every registered client (of any start) gets "/qui" after
  // what is queued for it, then its connection closes; connections that are
  // still registering close at once. done runs once all are closed or the
  // grace time is over.
  void Shutdown(std::function<void()> done);

  // Number of live connections (registering, registered, or draining).
  std::size_t ConnectionCount() const { return live_.size(); }

 private:
  asio::awaitable<void> AcceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                   std::shared_ptr<UserTable> table);
  asio::awaitable<void> ServeClient(std::shared_ptr<Connection> conn,
                                    std::shared_ptr<UserTable> table, int slot);
  asio::awaitable<void> RefuseFull(std::shared_ptr<Connection> conn);
  // The registration exchange: 0 on success (name stored), -1 on failure
  // (the slot has been dropped).
  asio::awaitable<int> RegisterUser(std::shared_ptr<Connection> conn,
                                    std::shared_ptr<UserTable> table, int slot);
  asio::awaitable<void> SessionLoop(std::shared_ptr<Connection> conn,
                                    std::shared_ptr<UserTable> table, int slot);
  // True while conn may relay: open, of the current table, not shutting down.
  bool Relays(const Connection& conn, const std::shared_ptr<UserTable>& table) const;
  // Ends a connection of `table`'s `slot`: DropUser when the slot still holds
  // this very connection in the current table; otherwise it closes only its
  // own connection (and frees its slot in an old table).
  void EndConnection(const std::shared_ptr<Connection>& conn,
                     const std::shared_ptr<UserTable>& table, int slot);
  // Starts the registration deadline: when it passes, the connection is
  // abandoned.
  void ArmDeadline(const std::shared_ptr<Connection>& conn);
  // Every connection still open.
  std::vector<std::shared_ptr<Connection>> LiveConnections() const;

  void Report(std::string text);
  void Deliver(int slot, UserRecord& record, const std::uint8_t* data, std::size_t length);
  void Enqueue(Connection& conn, const std::uint8_t* data, std::size_t length);
  // Queues conn for a flush: at the end of this pass when its pacing allows
  // it, otherwise at its phase's next tick.
  void MarkDirty(const std::shared_ptr<Connection>& conn);
  // Writes the receivers queued for the end of this pass.
  void FlushDirty();
  // Adds the paced receivers whose phase has come round to the burst being
  // written, starts writing it, and re-arms.
  void OnPaceTick();
  // Wakes OnPaceTick at the next tick while receivers wait for one.
  void ArmPaceTimer();
  // Makes room for this many receivers in the flush and pacing lists.
  void ReserveForReceivers(std::size_t receivers);
  // Writes the next few receivers of burst_ and posts itself for the rest.
  void WriteBurst();
  // Hands one receiver's bytes to WriteNow, unless it is closed or waiting.
  void FlushOne(const std::shared_ptr<Connection>& conn);
  void WriteNow(const std::shared_ptr<Connection>& conn);
  void WaitWritable(const std::shared_ptr<Connection>& conn);
  void OnWriteFailed(const std::shared_ptr<Connection>& conn);
  void CloseConnection(const std::shared_ptr<Connection>& conn);
  void FailOldestRegistration();
  void CheckShutdownDone();

  asio::io_context& io_;
  ServerLimits limits_;
  std::shared_ptr<UserTable> table_;                   // current table, or null
  ReportTarget* window_ = nullptr;                     // not owned
  std::shared_ptr<asio::ip::tcp::acceptor> listener_;  // null or closed: stopped
  int user_count_ = 0;

  std::uint64_t next_connection_id_ = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> live_;  // every open connection
  std::vector<std::shared_ptr<Connection>> registering_;               // in arrival order
  std::vector<std::shared_ptr<Connection>> dirty_;     // to flush at the end of this pass
  std::vector<std::shared_ptr<Connection>> flushing_;  // spare for FlushDirty
  std::vector<std::shared_ptr<Connection>> burst_;     // paced receivers being written
  std::size_t burst_next_ = 0;                         // next of burst_ to write
  bool burst_posted_ = false;                          // WriteBurst is queued
  bool flush_posted_ = false;
  FlushPacer<std::shared_ptr<Connection>> pacer_{std::chrono::steady_clock::now()};
  bool pace_timer_armed_ = false;
  asio::steady_timer pace_timer_{io_};
  bool accept_backoff_logged_ = false;
  asio::steady_timer accept_recovery_timer_{io_};
  bool shutting_down_ = false;
  std::function<void()> shutdown_done_;
  std::unique_ptr<asio::steady_timer> shutdown_timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // guards posted handlers
};

}  // namespace quorvane
