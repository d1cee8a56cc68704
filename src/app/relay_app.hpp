#pragma once
// RelayApp: the application object. Owns the I/O thread, its io_context and
// the one live server object g_server, which is confined to that thread.
//
// Thread rule: construct, Shutdown and destroy on the program's main thread;
// Post from any thread. g_server may be touched only by work posted here.

#include <functional>
#include <thread>

#include "platform/asio.hpp"

#include "server/server.hpp"

namespace quorvane {

class RelayApp {
 public:
  // Starts the I/O thread; g_server starts stopped (no socket, no table).
  explicit RelayApp(ServerLimits limits = {});
  // Runs Shutdown if it has not run yet.
  ~RelayApp();
  RelayApp(const RelayApp&) = delete;
  RelayApp& operator=(const RelayApp&) = delete;

  // Runs fn on the I/O thread, after the work posted before it. Any thread.
  void Post(std::function<void()> fn);
  // Program end: every registered client gets the shutdown notice, every
  // connection closes, the I/O thread ends. Waits at most a few seconds.
  // Main thread; idempotent.
  void Shutdown();

  // The I/O context (for constructing servers on the I/O thread).
  asio::io_context& io() { return io_; }
  // The one live server. I/O thread only.
  CServer& server() { return g_server; }
  // The limits every start uses. I/O thread only after construction.
  const ServerLimits& limits() const { return limits_; }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  ServerLimits limits_;
  CServer g_server;
  std::thread thread_;
  bool shut_down_ = false;
};

}  // namespace quorvane
