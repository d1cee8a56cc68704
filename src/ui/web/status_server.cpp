/*
 * Builds the page's PageProtocol from the configuration and hands it, with a TCP service
 * configuration, to the TcpService; the other members forward either to the service (start, stop,
 * port, connection counts) or to the protocol's password gate and refusal log. Because protocol_
 * is declared before service_, it exists by the time the service's initializer reads it.
 */
#include "ui/web/status_server.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "platform/crypto.hpp"
#include "server/ipv4_text.hpp"
#include "ui/web/page_protocol.hpp"

namespace quorvane::web {
namespace {

std::string MakeToken() {
  std::array<std::uint8_t, 32> bytes;
  platform::RandomBytes(bytes);
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte becomes two hex digits, high nibble first: 0xA7 gives "a7", so 32 bytes give 64
  // characters.
  for (const std::uint8_t byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0xFu];
  }
  return token;
}

std::shared_ptr<PageProtocol> MakeProtocol(const StatusServerConfig& config, StatusRoutes routes,
                                           std::function<void(std::string)> log) {
  const auto parsed = ParseIPv4(config.address);
  PageSettings page;
  page.address = config.address;
  // An address that does not parse as IPv4 counts as not loopback.
  page.loopback = parsed && asio::ip::address_v4(*parsed).is_loopback();
  page.head_timeout = config.head_timeout;
  page.idle_timeout = config.idle_timeout;
  // The same password_queue_limit goes to both the page settings and the gate settings.
  page.password_queue_limit = config.password_queue_limit;
  return std::make_shared<PageProtocol>(
      std::move(page),
      GateSettings{config.password_hash, config.auth_delay, config.auth_delay_cap,
                   config.password_queue_limit, config.password_cpu_share},
      std::move(routes), std::move(log));
}

service::TcpServiceConfig ServiceConfig(const StatusServerConfig& config) {
  service::TcpServiceConfig service = service::CommonConfig("Status page", config, kBufferLimit);
  // The line shown when the page refuses to start on a reachable address without a password; it
  // says how to set one.
  service.no_password_row =
      "Status page not started: it would listen on " + config.address +
      ", which other computers can reach, and no password is set. Run 'quorvane-server "
      "--hash-password', type a password, and put the PASSWORD_HASH=... line it prints into the "
      "[Status] section of the settings file (or listen on 127.0.0.1).";
  return service;
}

}  // namespace

StatusServer::StatusServer(asio::io_context& io, StatusServerConfig config, StatusRoutes routes,
                           std::function<void(std::string)> log)
    : protocol_(MakeProtocol(config, std::move(routes), std::move(log))),
      service_(io, ServiceConfig(config), protocol_, [protocol = protocol_.get()](std::string row) {
        // Rows from the service are written through the protocol's log, so they land in the same
        // log as the protocol's own rows.
        protocol->log().Line(std::move(row));
      }) {}

StatusServer::~StatusServer() = default;  // the service stops itself

bool StatusServer::Start() {
  return service_.Start();
}

std::uint16_t StatusServer::port() const {
  return service_.port();
}

void StatusServer::Stop(std::function<void()> done) {
  service_.Stop(std::move(done));
}

std::size_t StatusServer::ConnectionCount() const {
  return service_.ConnectionCount();
}

int StatusServer::FailureCount(std::uint32_t address) const {
  return protocol_->gate().FailureCount(address);
}

std::chrono::milliseconds StatusServer::NextFailureDelay(std::uint32_t address) const {
  return protocol_->gate().NextFailureDelay(address);
}

std::uint64_t StatusServer::PasswordChecksRun() const {
  return protocol_->gate().ChecksRun();
}

std::size_t StatusServer::ConnectionCount(std::uint32_t address) const {
  return service_.ConnectionCount(address);
}

std::vector<RefusalCount> StatusServer::RefusalCounts() const {
  return protocol_->log().Counts();
}

const std::string& StatusServer::Token() {
  // A function-local static is initialized once, even when the first calls come from several
  // threads, so every caller gets the same token for the life of the process.
  static const std::string token = MakeToken();
  return token;
}

}  // namespace quorvane::web
