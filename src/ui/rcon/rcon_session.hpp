#pragma once
// RconSession: the remote console's answer to each packet of one
// connection. A packet in, what to do out: packets to send, a password to
// derive, a command line to run, or the end of the connection. No sockets,
// no threads, no waiting: the connection runs the derivation through the
// PasswordGate (Checked gives the answer) and the command through the
// command engine (Answered turns its answer into packets).
//
// The protocol (Source RCON): an AUTH packet carries the password and is
// answered by an AUTH_RESPONSE with the packet's id, or id -1 for a refused
// password. (Valve's servers send an empty RESPONSE_VALUE before it; it is
// left out because clients that read through a buffer, Debian's rconclt
// among them, lose the packet behind the first one they read, and clients
// that expect it wait for the AUTH_RESPONSE anyway.) After that, each
// EXECCOMMAND is answered by RESPONSE_VALUE packets with its id (the
// answer's lines joined by newlines, split into bodies of at most
// kMaxReplyBody bytes). An empty EXECCOMMAND or a RESPONSE_VALUE from the
// client is echoed as an empty RESPONSE_VALUE, which lets clients find the
// end of a long answer. A command before the password, or a packet of any
// other type, ends the connection with one rate-limited log row.
//
// Passwords get the status page's treatment, through the same Gatekeeper:
// an address in its penalty time, or with a check running, is refused at
// once without a derivation; the password that last matched costs one
// HMAC; a wrong one is refused at once and starts the address's penalty.
//
// Thread rule: one thread (the I/O thread); the gate and the log are
// called on it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_engine.hpp"
#include "ui/rcon/rcon_packet.hpp"
#include "ui/web/page_handler.hpp"
#include "ui/web/refusal_log.hpp"

namespace quorvane::rcon {

// Kinds of the remote console's rate-limited log rows.
enum class Refusal : unsigned {
  kUnreadable = 1,  // a packet that cannot be read
  kUnexpected,      // a command before the password, an unknown type
  kWrongPassword,   // a wrong password
  kPenalty,         // a guess during the penalty time or a running check
  kQueueFull,       // the derivations' queue is full
  kConnectionCap,   // the ceilings of connections
  kAddressCap,
};

// What the connection does next, in this order: send `replies`; then derive
// `password` (and call Checked), or run `command` (and call Answered), or
// close. At most one of password, command and close is set.
struct Step {
  std::vector<Packet> replies;
  std::optional<std::string> password;
  std::optional<std::string> command;
  std::int32_t id = 0;  // the packet that asked for the derivation or command
  bool close = false;
};

class RconSession {
 public:
  // address: the client's IPv4 address (host order). gate and log outlive
  // the session.
  RconSession(std::uint32_t address, web::Gatekeeper& gate, web::RefusalLog& log);

  // The next step for a packet the reader found good.
  Step Handle(const Packet& packet);
  // The step once the derivation of `password` asked for by the AUTH
  // packet `id` ended with `result`.
  Step Checked(std::int32_t id, std::string_view password, web::CheckResult result);
  // The packets that carry a command's answer.
  Step Answered(std::int32_t id, const Answer& answer) const;
  // The step for bytes the reader found bad: a log row, then close.
  Step Unreadable(const std::string& why);
  // True once a password matched on this connection.
  bool authenticated() const { return authenticated_; }
  // "rcon 127.0.0.1": where this session's commands come from.
  std::string Source() const;

 private:
  Step Auth(const Packet& packet);
  Step Accepted(std::int32_t id);
  Step Refused();
  Step Wrong();
  Step Unexpected(const std::string& what);
  // A rate-limited row of that kind naming the address and why; then close.
  Step Close(Refusal kind, const std::string& why);

  std::uint32_t address_;
  web::Gatekeeper& gate_;
  web::RefusalLog& log_;
  bool authenticated_ = false;
};

}  // namespace quorvane::rcon
