/*
 * Decides whether a connection's PROXY header must be read or refused. Configure fills the trusted
 * ranges, and Trusted tests a peer against them. ReadHeader reads a header under a deadline,
 * growing the read as the parser asks for more, while HeaderWaiting only peeks. Each refusal
 * offers one row to the line limiter and ends the connection through the EndPath with
 * kProxyRefused.
 */
#include "server/tunnel_gate.hpp"

#include <algorithm>
#include <array>

#include "protocol/proxy_header.hpp"
#include "server/ipv4_text.hpp"

namespace quorvane {

namespace ph = proxy_header;

TunnelGate::TunnelGate(CoreState& core, EndPath& ends) : core_(core), ends_(ends) {}

bool TunnelGate::Configure(const std::string& text) {
  auto ranges = ParseAddressRanges(text);
  // An unreadable text clears any earlier ranges, so a failed Configure leaves the gate off rather
  // than keeping the old trust.
  if (!ranges) {
    trusted_.clear();
    return false;
  }
  trusted_ = std::move(*ranges);
  return true;
}

bool TunnelGate::Trusted(std::uint32_t address) const {
  return std::any_of(trusted_.begin(), trusted_.end(),
                     [address](const AddressRange& r) { return r.Contains(address); });
}

bool TunnelGate::HeaderWaiting(Socket& socket) {
  // A look at what has arrived, without taking it and without waiting: a
  // game client sends nothing before the server's first byte.
  std::array<std::uint8_t, 12> first{};
  error_code ec;
  // message_peek leaves the bytes on the socket for the later reader. With nothing arrived yet,
  // the receive sets ec and the answer is false; fewer than 12 bytes are judged on the n that
  // came.
  const std::size_t n =
      socket.receive(asio::buffer(first), Socket::message_peek, ec);  // non-blocking socket
  return !ec && ph::StartsLikeHeader(std::span(first).first(n));
}

asio::awaitable<bool> TunnelGate::ReadHeader(std::shared_ptr<Connection> conn) {
  const std::weak_ptr<bool> alive = core_.alive;
  const auto limit = core_.limits.proxy_header_deadline;
  conn->deadline.expires_after(limit);
  // On expiry the timer marks the connection timed out and cancels its socket, so the pending read
  // below fails. A cancelled timer (ec set) or a connection already gone does nothing.
  conn->deadline.async_wait([weak = std::weak_ptr<Connection>(conn)](const error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) {
      c->timed_out = true;
      error_code ignored;
      c->socket.cancel(ignored);
    }
  });
  // The longest header either version may have; the reader asks for no
  // more than the header holds, so the client's first byte stays unread.
  std::array<std::uint8_t, ph::kBinaryFixedLength + ph::kMaxBinaryBody> bytes{};
  std::size_t have = 0;
  ph::Header header = ph::Parse({});
  // Parse reports in header.length how many bytes it needs to decide, and each pass reads only the
  // missing ones, so no byte after the header is taken. A length beyond the buffer ends the loop
  // still indeterminate, which is refused as too long.
  while (header.status == ph::Status::kIndeterminate && header.length <= bytes.size()) {
    error_code ec;
    have += co_await asio::async_read(conn->socket,
                                      asio::buffer(bytes.data() + have, header.length - have),
                                      asio::redirect_error(asio::use_awaitable, ec));
    // The core may have gone during the wait; nothing of it is touched then.
    if (alive.expired()) co_return false;
    if (ec) {
      if (conn->timed_out) {
        Refuse(conn, "no PROXY header within " +
                         std::to_string(
                             std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) +
                         " ms");
      } else {
        // Gone before its header: nobody to tell, nothing to log.
        ends_.End(conn, DropReason::kClosed);
      }
      co_return false;
    }
    header = ph::Parse(std::span(bytes).first(have));
  }
  conn->deadline.cancel();
  conn->timed_out = false;
  if (header.status != ph::Status::kGood) {
    Refuse(conn, std::string("no valid PROXY header: ") +
                     (header.status == ph::Status::kBad ? header.why : "too long"));
    co_return false;
  }
  if (header.source == ph::Source::kAddress) conn->remote_address = header.address;
  co_return true;
}

void TunnelGate::RefuseUntrusted(const std::shared_ptr<Connection>& conn) {
  if (auto line = lines_.Pass("Connection from " + AddressText(conn->remote_address) +
                              " refused: it sent a PROXY header, but its address is not in "
                              "--proxy-from.")) {
    core_.Report(std::move(*line));
  }
  ends_.End(conn, DropReason::kProxyRefused);
}

void TunnelGate::Refuse(const std::shared_ptr<Connection>& conn, const std::string& why) {
  // Names the tunnel's own address (tunnel_address), unlike RefuseUntrusted, which names the
  // peer's. The connection is ended even when the limiter withholds the row.
  if (auto line =
          lines_.Pass("Connection from " + AddressText(conn->tunnel_address) +
                      " refused: it comes through a tunnel (--proxy-from) and sent " + why + ".")) {
    core_.Report(std::move(*line));
  }
  ends_.End(conn, DropReason::kProxyRefused);
}

}  // namespace quorvane
