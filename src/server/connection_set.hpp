#pragma once
// ConnectionSet: every live connection of the server (registering,
// registered or draining), their closing, and program end: the shutdown
// notice to every registered client, then the grace time.
//
// Thread rule: I/O thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/asio.hpp"
#include "server/connection.hpp"

namespace quorvane {

class ConnectionSet {
 public:
  explicit ConnectionSet(asio::io_context& io) : io_(io) {}
  ~ConnectionSet();
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  // A new connection for an accepted socket, counted as live.
  std::shared_ptr<Connection> Add(Socket socket);
  // Closes a connection and forgets it; finishes a shutdown waiting for it.
  void Close(const std::shared_ptr<Connection>& conn);
  // Every live connection.
  std::vector<std::shared_ptr<Connection>> Snapshot() const;
  // Number of live connections.
  std::size_t Count() const { return live_.size(); }

  // Program end: farewell(conn) for each registered connection (it queues
  // the notice and lets the connection drain and close itself); every other
  // connection closes at once. After `grace` the rest are closed. done runs
  // once, when no connection is left.
  void Shutdown(std::chrono::milliseconds grace,
                const std::function<void(const std::shared_ptr<Connection>&)>& farewell,
                std::function<void()> done);
  // Stop: closes each of conns that is still live after grace (one that
  // drained and closed sooner is left alone).
  void CloseAfter(std::vector<std::weak_ptr<Connection>> conns, std::chrono::milliseconds grace);
  // True once Shutdown has begun.
  bool ShuttingDown() const { return shutting_down_; }

 private:
  void CheckShutdownDone();

  asio::io_context& io_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> live_;
  bool shutting_down_ = false;
  std::function<void()> shutdown_done_;
  std::unique_ptr<Timer> grace_timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // guards the grace handler
};

}  // namespace quorvane
