/*
 * Decides, for each packet of one connection, what that connection does next, and returns it as a
 * Step without touching a socket. Handle sends AUTH packets to Auth. Auth refuses during a penalty
 * or a running check, accepts a remembered password at once, or asks for a derivation, whose
 * result comes back through Checked. Other packets need authenticated_. A command's result comes
 * back through Answered and leaves as reply packets. Every refusal goes through Refused, which
 * clears authenticated_. Every closing goes through Close, which writes a rate-limited row keyed
 * by its Refusal kind.
 */
#include "ui/rcon/rcon_session.hpp"

#include <utility>

#include "server/ipv4_text.hpp"

namespace quorvane::rcon {
namespace {

unsigned Kind(Refusal refusal) {
  return static_cast<unsigned>(refusal);
}

Packet Empty(std::int32_t id) {
  return Packet{id, kResponseValue, {}};
}

// Splits `text` into bodies of at most kMaxReplyBody bytes, at a newline
// where one is near, so that a line stays whole where it can.
std::vector<std::string> Bodies(const std::string& text) {
  std::vector<std::string> bodies;
  std::size_t from = 0;
  // Only text longer than kMaxReplyBody is cut; an empty answer still gives one empty body.
  while (text.size() - from > kMaxReplyBody) {
    std::size_t cut = text.rfind('\n', from + kMaxReplyBody);
    // The cut goes just after the last newline at or before from + kMaxReplyBody, so the newline
    // stays with its line. When there is no newline after `from`, it cuts at exactly
    // kMaxReplyBody. Example: 4500 bytes with a newline at 3000 give bodies of 3001 and 1499.
    cut = cut == std::string::npos || cut <= from ? from + kMaxReplyBody : cut + 1;
    bodies.push_back(text.substr(from, cut - from));
    from = cut;
  }
  bodies.push_back(text.substr(from));
  return bodies;
}

}  // namespace

RconSession::RconSession(std::uint32_t address, web::Gatekeeper& gate, web::RefusalLog& log)
    : address_(address), gate_(gate), log_(log) {}

std::string RconSession::Source() const {
  return "rcon " + AddressText(address_);
}

Step RconSession::Handle(const Packet& packet) {
  if (packet.type == kAuth) return Auth(packet);
  // Tested before the empty-packet echo, so before the password even an empty packet closes the
  // connection.
  if (!authenticated_)
    return Unexpected("a packet of type " + std::to_string(packet.type) + " before the password");
  if (packet.type == kResponseValue || (packet.type == kExecCommand && packet.body.empty())) {
    Step step;
    step.replies.push_back(Empty(packet.id));
    return step;
  }
  if (packet.type != kExecCommand) {
    return Unexpected("a packet of type " + std::to_string(packet.type));
  }
  Step step;
  step.command = packet.body;
  step.id = packet.id;
  return step;
}

Step RconSession::Auth(const Packet& packet) {
  // As on the page: an address in its penalty time, or with a check
  // running, gets no answer to its guess, not even from the remembered
  // password.
  if (const auto penalty = gate_.PenaltyOf(address_); penalty.wait.count() > 0) {
    log_.Limited(Kind(Refusal::kPenalty), "Remote console: refused a password from " +
                                              AddressText(address_) + ": " +
                                              std::to_string(penalty.failures) +
                                              " wrong in a row, waiting its penalty time.");
    return Refused();
  }
  if (gate_.Checking(address_)) {
    log_.Limited(Kind(Refusal::kPenalty), "Remote console: refused a password from " +
                                              AddressText(address_) +
                                              ": another check from there is running.");
    return Refused();
  }
  // An empty password needs no derivation, yet still counts as a failure toward the address's
  // penalty.
  if (packet.body.empty()) return Wrong();
  // A remembered password skips the derivation and clears the address's failures.
  if (gate_.Remembers(packet.body)) {
    gate_.Forgive(address_);
    return Accepted(packet.id);
  }
  Step step;
  step.password = packet.body;
  step.id = packet.id;
  return step;
}

Step RconSession::Checked(std::int32_t id, std::string_view password, web::CheckResult result) {
  switch (result) {
    case web::CheckResult::queue_full:
      log_.Limited(Kind(Refusal::kQueueFull), "Remote console: refused a password from " +
                                                  AddressText(address_) +
                                                  ": too many checks are waiting already.");
      return Refused();
    // An unfinished check is refused with no row and no failure counted against the address.
    case web::CheckResult::unfinished:
      return Refused();
    case web::CheckResult::mismatch:
      return Wrong();
    case web::CheckResult::match:
      break;
  }
  // Only a match is remembered, so a later AUTH with the same password, on any connection sharing
  // this gate, is accepted without a derivation.
  gate_.Remember(password);
  gate_.Forgive(address_);
  return Accepted(id);
}

Step RconSession::Accepted(std::int32_t id) {
  authenticated_ = true;
  Step step;
  step.replies = {Packet{id, kAuthResponse, {}}};
  return step;
}

Step RconSession::Refused() {
  // A refused password also ends what a password allowed before.
  authenticated_ = false;
  Step step;
  step.replies = {Packet{kAuthFailedId, kAuthResponse, {}}};
  return step;
}

Step RconSession::Wrong() {
  // The failure goes to the gate, where the next Auth from this address sees it through PenaltyOf.
  const int failures = gate_.CountFailure(address_);
  log_.Limited(Kind(Refusal::kWrongPassword), "Remote console: wrong password from " +
                                                  AddressText(address_) + " (" +
                                                  std::to_string(failures) + " in a row).");
  return Refused();
}

Step RconSession::Answered(std::int32_t id, const Answer& answer) const {
  std::string text;
  // Lines "a" and "b" give "a\nb"; no newline follows the last line.
  for (const auto& line : answer.lines) text += (text.empty() ? "" : "\n") + line;
  Step step;
  // Every body carries the command's id, so the client can tie each piece to its command.
  for (auto& body : Bodies(text))
    step.replies.push_back(Packet{id, kResponseValue, std::move(body)});
  return step;
}

Step RconSession::Unexpected(const std::string& what) {
  return Close(Refusal::kUnexpected, what);
}

Step RconSession::Unreadable(const std::string& why) {
  return Close(Refusal::kUnreadable, why);
}

// The returned step has no replies, so the connection closes without answering the packet.
Step RconSession::Close(Refusal kind, const std::string& why) {
  log_.Limited(Kind(kind), "Remote console: closed the connection from " + AddressText(address_) +
                               ": " + why + ".");
  Step step;
  step.close = true;
  return step;
}

}  // namespace quorvane::rcon
