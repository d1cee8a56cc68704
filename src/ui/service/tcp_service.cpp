#include "ui/service/tcp_service.hpp"

#include <exception>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/log_text.hpp"
#include "server/ipv4_text.hpp"

// g++ 12 reports -Wmismatched-new-delete on the frame of a coroutine that
// awaits Asio's operations: a false positive, silenced for this file only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quorvane::service {

// The service's state, shared with every coroutine so that none outlives it.
class TcpService::Core : public std::enable_shared_from_this<TcpService::Core> {
 public:
  Core(asio::io_context& io, TcpServiceConfig config, std::shared_ptr<TcpProtocol> protocol,
       std::function<void(std::string)> log)
      : io_(io),
        config_(std::move(config)),
        protocol_(std::move(protocol)),
        log_(std::move(log)),
        acceptor_(io.get_executor()),
        pause_(io.get_executor()) {}

  bool Start();
  void Stop(std::function<void()> done);
  std::uint16_t port() const { return port_; }
  std::size_t ConnectionCount() const { return connections_.size(); }
  std::size_t ConnectionCount(std::uint32_t address) const;

 private:
  void Log(std::string row) {
    if (log_) log_(std::move(row));
  }
  bool Listen(const asio::ip::tcp::endpoint& endpoint);
  asio::awaitable<void> AcceptLoop();
  // Admits a new connection within the ceilings, or closes it with a row.
  void Admit(Socket socket);
  asio::awaitable<void> Serve(std::shared_ptr<TcpConnection> connection);
  // Runs Stop's done once nothing is pending any more.
  void FinishStopIfIdle();

  asio::io_context& io_;
  TcpServiceConfig config_;
  std::shared_ptr<TcpProtocol> protocol_;
  std::function<void(std::string)> log_;
  Acceptor acceptor_;
  Timer pause_;  // the accept loop's pause after a failed accept
  std::uint16_t port_ = 0;
  bool accepting_ = false;  // the accept loop runs
  bool stopped_ = false;
  std::function<void()> on_stopped_;
  std::unordered_set<TcpConnection*> connections_;  // open now; each held by its Serve
  // Connections open now by client address; only addresses with some.
  std::unordered_map<std::uint32_t, std::size_t> by_address_;
};

bool TcpService::Core::Start() {
  const auto parsed = ParseIPv4(config_.address);
  if (!parsed) {
    Log(config_.name + " not started: '" + EscapeForLog(config_.address) +
        "' is not an IPv4 address.");
    return false;
  }
  const asio::ip::address_v4 address(*parsed);
  if (!address.is_loopback() && !config_.password_set) {
    Log(config_.no_password_row);
    return false;
  }
  if (!Listen({address, config_.port})) return false;
  protocol_->Listening(port_);
  accepting_ = true;
  asio::co_spawn(io_, AcceptLoop(), asio::detached);
  return true;
}

bool TcpService::Core::Listen(const asio::ip::tcp::endpoint& endpoint) {
  error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) port_ = acceptor_.local_endpoint(ec).port();
  if (!ec) return true;
  port_ = 0;
  error_code ignored;
  acceptor_.close(ignored);
  Log(config_.name + " not started: cannot listen on " + config_.address + ":" +
      std::to_string(config_.port) + " (" + ec.message() + ").");
  return false;
}

void TcpService::Core::Stop(std::function<void()> done) {
  stopped_ = true;
  if (done) on_stopped_ = std::move(done);
  error_code ignored;
  acceptor_.close(ignored);
  pause_.cancel();
  for (TcpConnection* connection : connections_) connection->Stop();
  FinishStopIfIdle();
}

std::size_t TcpService::Core::ConnectionCount(std::uint32_t address) const {
  const auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second;
}

void TcpService::Core::FinishStopIfIdle() {
  if (stopped_ && !accepting_ && connections_.empty() && on_stopped_) {
    asio::post(io_, std::exchange(on_stopped_, nullptr));
  }
}

asio::awaitable<void> TcpService::Core::AcceptLoop() {
  const auto self = shared_from_this();
  while (!stopped_) {
    error_code ec;
    Socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) break;
    if (ec) {
      // Out of descriptors and the like: try again a little later.
      pause_.expires_after(config_.accept_pause);
      co_await pause_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    Admit(std::move(socket));
  }
  accepting_ = false;
  FinishStopIfIdle();
}

void TcpService::Core::Admit(Socket socket) {
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  const std::uint32_t address = ec ? 0 : remote.address().to_v4().to_uint();
  std::optional<Ceiling> met;
  std::size_t limit = 0;
  if (connections_.size() >= config_.max_connections) {
    met = Ceiling::kAll;
    limit = config_.max_connections;
  } else if (ConnectionCount(address) >= config_.max_connections_per_address) {
    met = Ceiling::kAddress;
    limit = config_.max_connections_per_address;
  }
  if (met) {
    socket.close(ec);
    protocol_->Refused(*met, address, limit);
    return;
  }
  // Counted here, not when the connection begins: a burst of accepts must
  // see the ones before it.
  auto connection =
      std::make_shared<TcpConnection>(std::move(socket), address, config_.buffer_limit);
  connections_.insert(connection.get());
  ++by_address_[address];
  asio::co_spawn(io_, Serve(std::move(connection)), asio::detached);
}

asio::awaitable<void> TcpService::Core::Serve(std::shared_ptr<TcpConnection> connection) {
  const auto self = shared_from_this();
  const std::shared_ptr<TcpProtocol> protocol = protocol_;
  try {
    co_await protocol->Serve(*connection);
  } catch (const std::exception&) {
    // Nothing a client sends may end the relay: the connection just ends.
  }
  connection->Close();
  connections_.erase(connection.get());
  const std::uint32_t address = connection->address();
  if (--by_address_[address] == 0) by_address_.erase(address);
  FinishStopIfIdle();
}

TcpService::TcpService(asio::io_context& io, TcpServiceConfig config,
                       std::shared_ptr<TcpProtocol> protocol, std::function<void(std::string)> log)
    : core_(std::make_shared<Core>(io, std::move(config), std::move(protocol), std::move(log))) {}

TcpService::~TcpService() {
  core_->Stop(nullptr);  // a Stop that ran before keeps its done
}

bool TcpService::Start() {
  return core_->Start();
}

std::uint16_t TcpService::port() const {
  return core_->port();
}

void TcpService::Stop(std::function<void()> done) {
  core_->Stop(std::move(done));
}

std::size_t TcpService::ConnectionCount() const {
  return core_->ConnectionCount();
}

std::size_t TcpService::ConnectionCount(std::uint32_t address) const {
  return core_->ConnectionCount(address);
}

}  // namespace quorvane::service
