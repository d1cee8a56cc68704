#include "ui/rcon/rcon_server.hpp"

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/log_text.hpp"
#include "server/ipv4_text.hpp"
#include "ui/web/refusal_log.hpp"

// g++ 12 reports -Wmismatched-new-delete on the frame of a coroutine that
// awaits Asio's operations: a false positive, silenced for this file only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quorvane::rcon {

// The manager's state, shared with every coroutine so that none outlives it.
class RconServer::Core : public std::enable_shared_from_this<RconServer::Core> {
 public:
  Core(asio::io_context& io, RconConfig config, CommandRunner runner,
       std::function<void(std::string)> log)
      : io_(io),
        config_(std::move(config)),
        runner_(std::move(runner)),
        log_(std::move(log), config_.log_period),
        gate_(web::GateSettings{config_.password_hash, config_.auth_delay, config_.auth_delay_cap,
                                config_.password_queue_limit, config_.password_cpu_share}),
        acceptor_(io.get_executor()),
        pause_(io.get_executor()) {}

  bool Start();
  void Stop(std::function<void()> done);
  std::uint16_t port() const { return port_; }
  std::size_t ConnectionCount() const { return connections_.size(); }
  std::size_t ConnectionCount(std::uint32_t address) const;
  const web::PasswordGate& gate() const { return gate_; }

 private:
  bool Listen(const asio::ip::tcp::endpoint& endpoint);
  asio::awaitable<void> AcceptLoop();
  // Admits a new connection within the ceilings, or closes it with a log row.
  void Admit(Socket socket);
  asio::awaitable<void> Serve(std::shared_ptr<RconConnection> connection);
  // Runs Stop's done once nothing is pending any more.
  void FinishStopIfIdle();

  asio::io_context& io_;
  RconConfig config_;
  CommandRunner runner_;
  web::RefusalLog log_;
  web::PasswordGate gate_;
  Acceptor acceptor_;
  Timer pause_;  // the accept loop's pause after a failed accept
  std::uint16_t port_ = 0;
  bool accepting_ = false;  // the accept loop runs
  bool stopped_ = false;
  std::function<void()> on_stopped_;
  std::unordered_set<RconConnection*> connections_;  // open now; each held by its Serve
  // Connections open now by client address; only addresses with some.
  std::unordered_map<std::uint32_t, std::size_t> by_address_;
};

bool RconServer::Core::Start() {
  if (config_.password_hash.empty()) {
    // Without a password it never runs. Off as shipped (loopback, no hash)
    // is said nowhere, like any optional service left alone; an address the
    // operator chose says why nothing listens there.
    const auto chosen = ParseIPv4(config_.address);
    if (!chosen || !asio::ip::address_v4(*chosen).is_loopback()) {
      log_.Line(
          "Remote console off: no password is set. To turn it on, run 'quorvane-server "
          "--hash-password', type a password, and put the PASSWORD_HASH=... line it prints into "
          "the [Rcon] section of the settings file.");
    }
    return false;
  }
  const auto parsed = ParseIPv4(config_.address);
  if (!parsed) {
    log_.Line("Remote console not started: '" + EscapeForLog(config_.address) +
              "' is not an IPv4 address.");
    return false;
  }
  if (!Listen({asio::ip::address_v4(*parsed), config_.port})) return false;
  log_.Line("Remote console on " + config_.address + ":" + std::to_string(port_));
  accepting_ = true;
  asio::co_spawn(io_, AcceptLoop(), asio::detached);
  return true;
}

bool RconServer::Core::Listen(const asio::ip::tcp::endpoint& endpoint) {
  error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) port_ = acceptor_.local_endpoint(ec).port();
  if (!ec) return true;
  error_code ignored;
  acceptor_.close(ignored);
  log_.Line("Remote console not started: cannot listen on " + config_.address + ":" +
            std::to_string(config_.port) + " (" + ec.message() + ").");
  return false;
}

void RconServer::Core::Stop(std::function<void()> done) {
  stopped_ = true;
  if (done) on_stopped_ = std::move(done);
  error_code ignored;
  acceptor_.close(ignored);
  pause_.cancel();
  for (RconConnection* connection : connections_) connection->Stop();
  FinishStopIfIdle();
}

std::size_t RconServer::Core::ConnectionCount(std::uint32_t address) const {
  const auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second;
}

void RconServer::Core::FinishStopIfIdle() {
  if (stopped_ && !accepting_ && connections_.empty() && on_stopped_) {
    asio::post(io_, std::exchange(on_stopped_, nullptr));
  }
}

asio::awaitable<void> RconServer::Core::AcceptLoop() {
  const auto self = shared_from_this();
  while (!stopped_) {
    error_code ec;
    Socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) break;
    if (ec) {
      // Out of descriptors and the like: try again a little later.
      pause_.expires_after(std::chrono::milliseconds(100));
      co_await pause_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    Admit(std::move(socket));
  }
  accepting_ = false;
  FinishStopIfIdle();
}

void RconServer::Core::Admit(Socket socket) {
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  const std::uint32_t address = ec ? 0 : remote.address().to_v4().to_uint();
  if (connections_.size() >= config_.max_connections) {
    socket.close(ec);
    log_.Limited(static_cast<unsigned>(Refusal::kConnectionCap),
                 "Remote console: " + std::to_string(config_.max_connections) +
                     " connections are open; a new one from " + AddressText(address) +
                     " was closed.");
    return;
  }
  if (ConnectionCount(address) >= config_.max_connections_per_address) {
    socket.close(ec);
    log_.Limited(static_cast<unsigned>(Refusal::kAddressCap),
                 "Remote console: " + std::to_string(config_.max_connections_per_address) +
                     " connections are open from " + AddressText(address) +
                     "; a new one from there was closed.");
    return;
  }
  // Counted here, not when the connection begins: a burst of accepts must
  // see the ones before it.
  auto connection = std::make_shared<RconConnection>(std::move(socket), address, config_.deadlines,
                                                     runner_, gate_, log_);
  connections_.insert(connection.get());
  ++by_address_[address];
  asio::co_spawn(io_, Serve(std::move(connection)), asio::detached);
}

asio::awaitable<void> RconServer::Core::Serve(std::shared_ptr<RconConnection> connection) {
  const auto self = shared_from_this();
  co_await connection->Run();
  connections_.erase(connection.get());
  const std::uint32_t address = connection->address();
  if (--by_address_[address] == 0) by_address_.erase(address);
  FinishStopIfIdle();
}

RconServer::RconServer(asio::io_context& io, RconConfig config, CommandRunner runner,
                       std::function<void(std::string)> log)
    : core_(std::make_shared<Core>(io, std::move(config), std::move(runner), std::move(log))) {}

RconServer::~RconServer() {
  core_->Stop(nullptr);  // a Stop that ran before keeps its done
}

bool RconServer::Start() {
  return core_->Start();
}

std::uint16_t RconServer::port() const {
  return core_->port();
}

void RconServer::Stop(std::function<void()> done) {
  core_->Stop(std::move(done));
}

std::size_t RconServer::ConnectionCount() const {
  return core_->ConnectionCount();
}

std::size_t RconServer::ConnectionCount(std::uint32_t address) const {
  return core_->ConnectionCount(address);
}

int RconServer::FailureCount(std::uint32_t address) const {
  return core_->gate().FailureCount(address);
}

std::uint64_t RconServer::PasswordChecksRun() const {
  return core_->gate().ChecksRun();
}

}  // namespace quorvane::rcon
