#include "ui/web/status_server.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/log_text.hpp"
#include "platform/crypto.hpp"
#include "server/ipv4_text.hpp"
#include "ui/web/page_connection.hpp"
#include "ui/web/password_gate.hpp"
#include "ui/web/refusal_log.hpp"

// g++ 12 reports -Wmismatched-new-delete on the frame of a coroutine that
// awaits Asio's operations (the frame's sized operator delete against its
// operator new, both Asio's own): a false positive, silenced for this file
// only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quorvane::web {
namespace {

std::string MakeToken() {
  std::array<std::uint8_t, 32> bytes;
  platform::RandomBytes(bytes);
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  for (const std::uint8_t byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0xFu];
  }
  return token;
}

}  // namespace

// The manager's state, shared with every coroutine so that none outlives it.
class StatusServer::Core : public std::enable_shared_from_this<StatusServer::Core> {
 public:
  Core(asio::io_context& io, StatusServerConfig config, StatusRoutes routes,
       std::function<void(std::string)> log)
      : io_(io),
        config_(std::move(config)),
        routes_(std::move(routes)),
        log_(std::move(log)),
        gate_(GateSettings{config_.password_hash, config_.auth_delay, config_.auth_delay_cap,
                           config_.password_queue_limit, config_.password_cpu_share}),
        acceptor_(io.get_executor()),
        pause_(io.get_executor()) {}

  bool Start();
  void Stop(std::function<void()> done);
  std::uint16_t port() const { return port_; }
  std::size_t ConnectionCount() const { return connections_.size(); }
  std::size_t ConnectionCount(std::uint32_t address) const;
  const PasswordGate& gate() const { return gate_; }
  const RefusalLog& refusals() const { return log_; }

 private:
  asio::awaitable<void> AcceptLoop();
  // Admits a new connection within the ceilings, or closes it with a log line.
  void Admit(Socket socket);
  asio::awaitable<void> Serve(std::shared_ptr<PageConnection> connection);
  // Runs Stop's done once nothing is pending any more.
  void FinishStopIfIdle();

  asio::io_context& io_;
  StatusServerConfig config_;
  StatusRoutes routes_;  // handed to handler_ by Start
  RefusalLog log_;
  PasswordGate gate_;
  std::optional<RequestHandler> handler_;  // made by Start, once the port is known
  Acceptor acceptor_;
  Timer pause_;  // the accept loop's pause after a failed accept
  std::uint16_t port_ = 0;
  bool accepting_ = false;  // the accept loop runs
  bool stopped_ = false;
  std::function<void()> on_stopped_;
  std::unordered_set<PageConnection*> connections_;  // open now; each held by its Serve
  // Connections open now by client address; only addresses with some.
  std::unordered_map<std::uint32_t, std::size_t> by_address_;
};

bool StatusServer::Core::Start() {
  error_code ec;
  const auto parsed = ParseIPv4(config_.address);
  if (!parsed) {
    log_.Line("Status page not started: '" + EscapeForLog(config_.address) +
              "' is not an IPv4 address.");
    return false;
  }
  const asio::ip::address_v4 address(*parsed);
  const bool loopback = address.is_loopback();
  if (!loopback && config_.password_hash.empty()) {
    log_.Line("Status page not started: it would listen on " + config_.address +
              ", which other computers can reach, and no password is set. Run "
              "'quorvane-server --hash-password', type a password, and put the PASSWORD_HASH=... "
              "line it prints into the [Status] section of the settings file (or listen on "
              "127.0.0.1).");
    return false;
  }
  const asio::ip::tcp::endpoint endpoint(address, config_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    log_.Line("Status page not started: cannot listen on " + config_.address + ":" +
              std::to_string(config_.port) + " (" + ec.message() + ").");
    return false;
  }
  port_ = acceptor_.local_endpoint(ec).port();
  HandlerSettings settings;
  settings.address = config_.address;
  settings.port = port_;
  settings.loopback = loopback;
  settings.token = StatusServer::Token();
  settings.password_queue_limit = config_.password_queue_limit;
  handler_.emplace(std::move(settings), std::move(routes_), gate_, log_);
  log_.Line("Status page on http://" + config_.address + ":" + std::to_string(port_) + "/");
  accepting_ = true;
  asio::co_spawn(io_, AcceptLoop(), asio::detached);
  return true;
}

void StatusServer::Core::Stop(std::function<void()> done) {
  stopped_ = true;
  if (done) on_stopped_ = std::move(done);
  error_code ignored;
  acceptor_.close(ignored);
  pause_.cancel();
  for (PageConnection* connection : connections_) connection->Stop();
  FinishStopIfIdle();
}

std::size_t StatusServer::Core::ConnectionCount(std::uint32_t address) const {
  const auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second;
}

void StatusServer::Core::FinishStopIfIdle() {
  if (stopped_ && !accepting_ && connections_.empty() && on_stopped_) {
    asio::post(io_, std::exchange(on_stopped_, nullptr));
  }
}

asio::awaitable<void> StatusServer::Core::AcceptLoop() {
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

void StatusServer::Core::Admit(Socket socket) {
  error_code ec;
  if (connections_.size() >= config_.max_connections) {
    socket.close(ec);
    log_.Limited(static_cast<unsigned>(HttpStatus::service_unavailable),
                 "Status page: " + std::to_string(config_.max_connections) +
                     " connections are open; a new one was closed.");
    return;
  }
  const auto remote = socket.remote_endpoint(ec);
  const std::uint32_t address = ec ? 0 : remote.address().to_v4().to_uint();
  if (ConnectionCount(address) >= config_.max_connections_per_address) {
    socket.close(ec);
    log_.Limited(kLogAddressCeiling,
                 "Status page: " + std::to_string(config_.max_connections_per_address) +
                     " connections are open from " + AddressText(address) +
                     "; a new one from there was closed.");
    return;
  }
  // Counted here, not when the connection begins: a burst of accepts must
  // see the ones before it.
  const ConnectionDeadlines deadlines{config_.head_timeout, config_.idle_timeout};
  auto connection =
      std::make_shared<PageConnection>(std::move(socket), address, deadlines, *handler_, gate_);
  connections_.insert(connection.get());
  ++by_address_[address];
  asio::co_spawn(io_, Serve(std::move(connection)), asio::detached);
}

asio::awaitable<void> StatusServer::Core::Serve(std::shared_ptr<PageConnection> connection) {
  const auto self = shared_from_this();
  co_await connection->Run();
  connections_.erase(connection.get());
  const std::uint32_t address = connection->address();
  if (--by_address_[address] == 0) by_address_.erase(address);
  FinishStopIfIdle();
}

StatusServer::StatusServer(asio::io_context& io, StatusServerConfig config, StatusRoutes routes,
                           std::function<void(std::string)> log)
    : core_(std::make_shared<Core>(io, std::move(config), std::move(routes), std::move(log))) {}

StatusServer::~StatusServer() {
  core_->Stop(nullptr);  // a Stop that ran before keeps its done
}

bool StatusServer::Start() {
  return core_->Start();
}

std::uint16_t StatusServer::port() const {
  return core_->port();
}

void StatusServer::Stop(std::function<void()> done) {
  core_->Stop(std::move(done));
}

std::size_t StatusServer::ConnectionCount() const {
  return core_->ConnectionCount();
}

int StatusServer::FailureCount(std::uint32_t address) const {
  return core_->gate().FailureCount(address);
}

std::chrono::milliseconds StatusServer::NextFailureDelay(std::uint32_t address) const {
  return core_->gate().NextFailureDelay(address);
}

std::uint64_t StatusServer::PasswordChecksRun() const {
  return core_->gate().ChecksRun();
}

std::size_t StatusServer::ConnectionCount(std::uint32_t address) const {
  return core_->ConnectionCount(address);
}

std::vector<RefusalCount> StatusServer::RefusalCounts() const {
  return core_->refusals().Counts();
}

const std::string& StatusServer::Token() {
  static const std::string token = MakeToken();
  return token;
}

}  // namespace quorvane::web
