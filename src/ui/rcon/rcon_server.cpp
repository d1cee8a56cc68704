#include "ui/rcon/rcon_server.hpp"

#include <utility>

#include "server/ipv4_text.hpp"

namespace quorvane::rcon {
namespace {

service::TcpServiceConfig ServiceConfig(const RconConfig& config) {
  service::TcpServiceConfig service = service::CommonConfig("Remote console", config, kBufferLimit);
  // Start goes no further without a password; this row stands for the
  // service's own guard against listening off loopback without one.
  service.no_password_row = "Remote console not started: no password is set.";
  return service;
}

}  // namespace

RconServer::RconServer(asio::io_context& io, RconConfig config, CommandRunner runner,
                       std::function<void(std::string)> log)
    : config_(std::move(config)),
      protocol_(std::make_shared<RconProtocol>(
          config_.address, config_.deadlines,
          web::GateSettings{config_.password_hash, config_.auth_delay, config_.auth_delay_cap,
                            config_.password_queue_limit, config_.password_cpu_share},
          std::move(runner), std::move(log), config_.log_period)),
      service_(
          io, ServiceConfig(config_), protocol_,
          [protocol = protocol_.get()](std::string row) { protocol->log().Line(std::move(row)); }) {
}

RconServer::~RconServer() = default;  // the service stops itself

bool RconServer::Start() {
  if (config_.password_hash.empty()) {
    // Without a password it never runs. Off as shipped (loopback, no hash)
    // is said nowhere, like any optional service left alone; an address the
    // operator chose says why nothing listens there.
    const auto chosen = ParseIPv4(config_.address);
    if (!chosen || !asio::ip::address_v4(*chosen).is_loopback()) {
      protocol_->log().Line(
          "Remote console off: no password is set. To turn it on, run 'quorvane-server "
          "--hash-password', type a password, and put the PASSWORD_HASH=... line it prints into "
          "the [Rcon] section of the settings file.");
    }
    return false;
  }
  return service_.Start();
}

std::uint16_t RconServer::port() const {
  return service_.port();
}

void RconServer::Stop(std::function<void()> done) {
  service_.Stop(std::move(done));
}

std::size_t RconServer::ConnectionCount() const {
  return service_.ConnectionCount();
}

std::size_t RconServer::ConnectionCount(std::uint32_t address) const {
  return service_.ConnectionCount(address);
}

int RconServer::FailureCount(std::uint32_t address) const {
  return protocol_->gate().FailureCount(address);
}

std::uint64_t RconServer::PasswordChecksRun() const {
  return protocol_->gate().ChecksRun();
}

}  // namespace quorvane::rcon
