#pragma once
// RconServer: the remote console (Source RCON over TCP) on the relay's own
// io_context, in three parts like the status page's server: the same
// service::TcpService listens, accepts, enforces the connection ceilings
// and ends everything on Stop; the RconProtocol reads and writes packets on
// each of its connections (a size limit, deadlines); each packet is
// answered by its RconSession (protocol, password steps), which sockets
// never reach.
//
// It starts only with a password hash: every connection must give the
// password before its commands run. Passwords get the status page's
// treatment (web::PasswordGate): key derivations on a worker thread, never
// on the I/O thread; a wrong password answered at once, with a penalty
// time per address; at most max_connections connections and at most
// max_connections_per_address from one address.
//
// Thread rule: every member runs on the io_context's one thread (the
// relay's I/O thread). The runner is called there; its replies may come on
// any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/asio.hpp"
#include "ui/rcon/rcon_protocol.hpp"
#include "ui/service/tcp_service.hpp"

namespace quorvane::rcon {

struct RconConfig {
  std::string address = "127.0.0.1";  // IPv4 address to listen on
  std::uint16_t port = 1502;          // 0: the system chooses
  std::string password_hash;          // empty: the console does not start
  RconDeadlines deadlines;
  std::chrono::milliseconds auth_delay{1000};       // the penalty after the first wrong password
  std::chrono::milliseconds auth_delay_cap{30000};  // the longest penalty time
  std::size_t max_connections = 16;                 // connections at once; more are closed
  std::size_t max_connections_per_address = 4;      // connections from one address at once
  std::size_t password_queue_limit = 8;             // password checks waiting for the worker
  double password_cpu_share = 0.25;                 // share of one core for key derivations
  std::chrono::seconds log_period{30};              // the least time between two refusal rows
};

class RconServer {
 public:
  // log: one event-log row (I/O thread); client bytes in it are escaped.
  RconServer(asio::io_context& io, RconConfig config, CommandRunner runner,
             std::function<void(std::string)> log);
  // Stops (without waiting) if Stop has not run.
  ~RconServer();
  RconServer(const RconServer&) = delete;
  RconServer& operator=(const RconServer&) = delete;

  // Listens and starts accepting; logs "Remote console on ADDRESS:PORT".
  // False, with one log row, when no password hash is set, the address is
  // not an IPv4 address, or it cannot listen.
  bool Start();
  // The bound port (0 before a successful Start).
  std::uint16_t port() const;
  // Closes the listener and every connection, cancels waits; done runs
  // (posted, once) when no operation is pending any more.
  void Stop(std::function<void()> done);
  // Connections open now, in all and from one IPv4 address (host order).
  std::size_t ConnectionCount() const;
  std::size_t ConnectionCount(std::uint32_t address) const;
  // Wrong passwords from the address since its last success.
  int FailureCount(std::uint32_t address) const;
  // Key derivations handed to the worker since Start.
  std::uint64_t PasswordChecksRun() const;

 private:
  RconConfig config_;
  std::shared_ptr<RconProtocol> protocol_;  // held by every connection too
  service::TcpService service_;
};

}  // namespace quorvane::rcon
