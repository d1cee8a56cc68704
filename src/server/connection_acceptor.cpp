#include "server/connection_acceptor.hpp"

#include <algorithm>

#include "platform/listener.hpp"
#include "server/ipv4_text.hpp"

namespace quorvane {

namespace {

constexpr int kListenerBufferBytes = 131072;

bool IsResourceExhaustion(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

ConnectionAcceptor::ConnectionAcceptor(CoreState& core, Handler on_accepted)
    : core_(core), on_accepted_(std::move(on_accepted)), recovery_timer_(core.io.get_executor()) {}

std::shared_ptr<Acceptor> ConnectionAcceptor::Listen(asio::io_context& io, std::uint16_t port,
                                                     const std::string& address_text,
                                                     const std::function<void(std::string)>& say) {
  auto acceptor = std::make_shared<Acceptor>(io.get_executor());
  error_code ec;
  acceptor->open(asio::ip::tcp::v4(), ec);
  if (ec) {
    say("Server INVALID_SOCKET");
  } else {
    error_code ignored;
    acceptor->set_option(asio::socket_base::send_buffer_size(kListenerBufferBytes), ignored);
    acceptor->set_option(asio::socket_base::receive_buffer_size(kListenerBufferBytes), ignored);
    platform::PrepareListener(*acceptor);
  }
  const auto address = ParseIPv4(address_text);
  if (!address) {
    say("Server not started: the address to listen on, '" + address_text +
        "', is not an IPv4 address.");
    error_code ignored;
    acceptor->close(ignored);
    return nullptr;
  }
  if (!ec) acceptor->bind(asio::ip::tcp::endpoint(asio::ip::address_v4(*address), port), ec);
  if (ec) {
    say("Server binding failed.");
    // After a failed open the bind was never tried: its line says enough.
    if (acceptor->is_open()) say(BindFailureLine(*address, port, ec));
    error_code ignored;
    acceptor->close(ignored);
    return nullptr;
  }
  return acceptor;
}

std::string ConnectionAcceptor::BindFailureLine(std::uint32_t address, std::uint16_t port,
                                                const error_code& ec) {
  namespace errc = boost::system::errc;
  const std::string where = "Port " + std::to_string(port) + " on " + AddressText(address);
  if (ec == errc::address_in_use) return where + " is already in use by another program.";
  if (ec == errc::permission_denied) {
    return where +
           " may not be used by this program: permission denied (ports below 1024 need "
           "administrator rights; the system or another program may reserve a port).";
  }
  if (ec == errc::address_not_available) {
    return where + " cannot be opened: " + AddressText(address) +
           " is not an address of this machine.";
  }
  return where + " cannot be opened: " + ec.message() + ".";
}

void ConnectionAcceptor::Start(std::shared_ptr<Acceptor> listener,
                               std::shared_ptr<UserTable> table) {
  // Listening starts here, not in the loop: the loop's first step runs
  // later, and a client may connect as soon as this returns. A deep
  // backlog: a burst of connections waits in the kernel instead of being
  // dropped and retried by the clients' TCP a second later.
  error_code ec;
  listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return;
  asio::co_spawn(core_.io, Loop(std::move(listener), std::move(table)), asio::detached);
}

asio::awaitable<void> ConnectionAcceptor::Loop(std::shared_ptr<Acceptor> listener,
                                               std::shared_ptr<UserTable> table) {
  const std::weak_ptr<bool> alive = core_.alive;
  error_code ec;
  Timer backoff(core_.io.get_executor());
  auto backoff_time = std::chrono::milliseconds(50);
  for (;;) {
    Socket socket = co_await listener->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (alive.expired() || !listener->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (IsResourceExhaustion(ec)) {
        // Out of descriptors: retrying at once would spin. Wait, keep
        // serving everyone else, and say so once.
        if (!backoff_logged_) {
          backoff_logged_ = true;
          core_.Report("Server cannot accept connections (" + ec.message() + "); retrying.");
        }
        // The episode ends after a quiet spell longer than the longest
        // back-off, so a flood that frees descriptors one at a time is
        // still one episode in the log.
        recovery_timer_.expires_after(std::chrono::seconds(5));
        recovery_timer_.async_wait([this, alive](const error_code& timer_error) {
          if (timer_error || alive.expired() || !backoff_logged_) return;
          backoff_logged_ = false;
          core_.Report("Server accepting connections again.");
        });
        backoff.expires_after(backoff_time);
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (alive.expired()) co_return;
        backoff_time = std::min(backoff_time * 2, std::chrono::milliseconds(1000));
      }
      continue;
    }
    backoff_time = std::chrono::milliseconds(50);
    on_accepted_(std::move(socket), table);
  }
}

}  // namespace quorvane
