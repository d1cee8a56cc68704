#pragma once
// TunnelGate: connections that come through a tunnel or load balancer
// (their peer address lies in the trusted ranges, --proxy-from) must begin
// with a PROXY header naming the player's real address; from then on that
// address is the connection's remote_address, which bans, the per-address
// caps, the log and the page read. A connection from a trusted address
// without a valid header in time, or one from any other address that sends
// a header, is refused: closed with nothing more sent, through the EndPath
// (reason kProxyRefused), with one rate-limited event-log row.
//
// With no trusted range the gate is off: nothing extra is read and no byte
// of the exchange changes.
//
// Thread rule: I/O thread only (Configure may run before the thread runs).

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/asio.hpp"
#include "server/ban_list.hpp"
#include "server/connection.hpp"
#include "server/connection_end.hpp"
#include "server/core_state.hpp"
#include "server/line_limiter.hpp"

namespace quorvane {

class TunnelGate {
 public:
  TunnelGate(CoreState& core, EndPath& ends);

  // Trusts the ranges of text ("a.b.c.d[/n],..."; empty: off). False when
  // the text cannot be read (the gate stays off).
  bool Configure(const std::string& text);
  // True while some range is trusted.
  bool On() const { return !trusted_.empty(); }
  // True when address (host order) lies in a trusted range.
  bool Trusted(std::uint32_t address) const;
  // For a connection from an untrusted address: true when bytes already
  // waiting on its socket begin like a PROXY header. Reads nothing.
  static bool HeaderWaiting(Socket& socket);
  // Reads the header of conn (from a trusted address) within the header
  // deadline, exactly its bytes and none after; sets conn->remote_address
  // to the address it names. False when conn was refused or closed.
  asio::awaitable<bool> ReadHeader(std::shared_ptr<Connection> conn);
  // Refuses a connection from an untrusted address that sent a header
  // (address: its own).
  void RefuseUntrusted(const std::shared_ptr<Connection>& conn);

 private:
  void Refuse(const std::shared_ptr<Connection>& conn, const std::string& why);

  CoreState& core_;
  EndPath& ends_;
  std::vector<AddressRange> trusted_;
  LineLimiter lines_;  // the refusal rows
};

}  // namespace quorvane
