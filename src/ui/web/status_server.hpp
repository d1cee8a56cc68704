#pragma once
// StatusServer: the HTTP side of the status page (Boost.Beast) on the
// relay's own io_context, in three parts: a service::TcpService listens,
// accepts, enforces the connection ceilings and ends everything on Stop
// (the remote console's listener is the same); the PageProtocol reads and
// writes HTTP on each of its connections (size limits, deadlines); each
// request is answered by the RequestHandler (Host, password, routes, POST
// guards, headers), which sockets never reach.
//
// A slow or hostile HTTP client never delays the relay: every step is an
// asynchronous operation on the I/O thread with a deadline, each
// connection's memory is bounded (an 8 KiB head, a 4 KiB body), at most
// max_connections connections exist and at most max_connections_per_address
// from one address, so one address cannot take the page from the others.
//
// Passwords (PasswordGate): a key derivation runs on a PasswordWorker
// thread (a bounded queue; full: 503 at once), never on the I/O thread; the
// worker takes at most password_cpu_share of a core at the lowest thread
// priority. The password that last matched is answered on the I/O thread
// (one HMAC), never queued behind other addresses' checks. Each address has
// at most one check running (another one meanwhile: 429 at once); a wrong
// password is answered 401 at once and starts the address's penalty time
// (auth_delay, doubling per failure up to auth_delay_cap), during which its
// checks are answered 429 with Retry-After at once, without a derivation.
// One address's penalty never touches another's checks.
//
// Thread rule: every member runs on the io_context's one thread (the relay's
// I/O thread); Token() from any thread. The worker thread touches nothing
// of the server (see PasswordWorker).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/asio.hpp"
#include "ui/service/tcp_service.hpp"
#include "ui/web/page_handler.hpp"
#include "ui/web/refusal_log.hpp"

namespace quorvane::web {

class PageProtocol;

struct StatusServerConfig {
  std::string address = "127.0.0.1";              // IPv4 address to listen on
  std::uint16_t port = 1501;                      // 0: the system chooses
  std::string password_hash;                      // empty: no password (loopback only)
  std::chrono::milliseconds head_timeout{10000};  // the whole request (head and body) must arrive
  std::chrono::milliseconds idle_timeout{15000};  // a kept-alive connection may be silent this long
  std::chrono::milliseconds auth_delay{
      1000};  // the penalty time after the first wrong password; doubles per failure
  std::chrono::milliseconds auth_delay_cap{30000};  // the longest penalty time
  std::size_t max_connections = 32;                 // HTTP connections at once; more are closed
  std::size_t max_connections_per_address = 8;      // HTTP connections from one address at once
  std::size_t password_queue_limit = 8;             // password checks waiting for the worker
  double password_cpu_share = 0.25;  // share of one core the key derivations may take (0.001-1)
};

class StatusServer {
 public:
  // log: one event-log line (I/O thread); client bytes in it are escaped.
  StatusServer(asio::io_context& io, StatusServerConfig config, StatusRoutes routes,
               std::function<void(std::string)> log);
  // Stops (without waiting) if Stop has not run.
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Listens and starts accepting; logs "Status page on http://ADDRESS:PORT/".
  // False, with one log line, when the address is not loopback and no
  // password is set, or when it cannot listen.
  bool Start();
  // The bound port (0 before a successful Start).
  std::uint16_t port() const;
  // Closes the listener and every connection, cancels delays; done runs
  // (posted, once) when no operation is pending any more.
  void Stop(std::function<void()> done);
  // HTTP connections open now.
  std::size_t ConnectionCount() const;
  // Wrong passwords from this IPv4 address (host order) since its last
  // success, and the penalty time the next wrong one would start.
  int FailureCount(std::uint32_t address) const;
  std::chrono::milliseconds NextFailureDelay(std::uint32_t address) const;
  // Key derivations handed to the worker since Start (for tests and figures).
  std::uint64_t PasswordChecksRun() const;
  // HTTP connections open now from this IPv4 address (host order).
  std::size_t ConnectionCount(std::uint32_t address) const;
  // Requests and connections refused since construction, by kind (RefusalLog::Counts).
  std::vector<RefusalCount> RefusalCounts() const;

  // What POSTs must carry in X-Quorvane-Token: 64 hex digits from 32 random
  // bytes, made once per process. Any thread.
  static const std::string& Token();

 private:
  std::shared_ptr<PageProtocol> protocol_;  // held by every connection too
  service::TcpService service_;
};

}  // namespace quorvane::web
