/*
 * Runs Source RCON on one connection of the console. Serve reads one packet at a time with a fresh
 * PacketReader and hands it to the connection's RconSession. Follow then carries out the Step that
 * comes back: it writes the replies, and runs a password derivation through the gate or a command
 * through the runner. It feeds each result back to the session, which returns the next step. The
 * gate, log and runner are shared by every connection, while each session lives in its own Serve
 * frame. Listening and Refused only write log rows.
 */
#include "ui/rcon/rcon_protocol.hpp"

#include <optional>
#include <utility>

#include "server/ipv4_text.hpp"

// g++ 12 reports -Wmismatched-new-delete on the frame of a coroutine that
// awaits Asio's operations (the frame's sized operator delete against its
// operator new, both Asio's own): a false positive, silenced for this file
// only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quorvane::rcon {

RconProtocol::RconProtocol(std::string address, RconDeadlines deadlines, web::GateSettings gate,
                           CommandRunner runner, std::function<void(std::string)> log,
                           std::chrono::seconds log_period)
    : address_(std::move(address)),
      deadlines_(deadlines),
      runner_(std::move(runner)),
      log_(std::move(log), log_period),
      gate_(std::move(gate)) {}

void RconProtocol::Listening(std::uint16_t port) {
  log_.Line("Remote console on " + address_ + ":" + std::to_string(port));
}

void RconProtocol::Refused(service::Ceiling ceiling, std::uint32_t address, std::size_t limit) {
  if (ceiling == service::Ceiling::kAll) {
    log_.Limited(static_cast<unsigned>(Refusal::kConnectionCap),
                 "Remote console: " + std::to_string(limit) +
                     " connections are open; a new one from " + AddressText(address) +
                     " was closed.");
  } else {
    log_.Limited(static_cast<unsigned>(Refusal::kAddressCap),
                 "Remote console: " + std::to_string(limit) + " connections are open from " +
                     AddressText(address) + "; a new one from there was closed.");
  }
}

asio::awaitable<void> RconProtocol::Serve(service::TcpConnection& connection) {
  RconSession session(connection.address(), gate_, log_);
  // Fixed once per connection, so every packet read before the password counts against the same
  // auth_timeout.
  const auto auth_deadline = std::chrono::steady_clock::now() + deadlines_.auth_timeout;
  while (!connection.stopped()) {
    // Before the password: one deadline for everything; after it, a packet
    // may take its time to begin, then must arrive whole.
    service::ReadTimes times;
    if (session.authenticated()) {
      times.first_byte = deadlines_.idle_timeout;
      times.whole = deadlines_.packet_timeout;
    } else {
      // Whatever is left of auth_timeout: after 4 s of a 10 s deadline, 6000 ms.
      times.whole = std::chrono::duration_cast<std::chrono::milliseconds>(
          auth_deadline - std::chrono::steady_clock::now());
    }
    // A new reader each turn, so no packet or reason from an earlier read is left in it.
    PacketReader reader;
    const PacketReader::Result read = co_await connection.Read(reader, times);
    // An incomplete read or a stop ends the connection without a log row and without calling the
    // session.
    if (read == PacketReader::Result::indeterminate || connection.stopped()) co_return;
    Step step = read == PacketReader::Result::bad ? session.Unreadable(reader.why())
                                                  : session.Handle(reader.packet());
    if (!co_await Follow(connection, session, std::move(step))) co_return;
  }
}

asio::awaitable<bool> RconProtocol::Follow(service::TcpConnection& connection, RconSession& session,
                                           Step step) {
  // An answered derivation or command becomes a new step, so the loop runs until a step has only
  // replies (true) or asks to close (false).
  for (;;) {
    for (const Packet& packet : step.replies) {
      const std::string bytes = Encode(packet);
      if (!co_await connection.Write(bytes, deadlines_.packet_timeout)) co_return false;
    }
    if (step.close) co_return false;
    // Kept before `step` is replaced, since the follow-up step must carry the asking packet's id.
    const std::int32_t id = step.id;
    if (step.password) {
      const web::CheckResult result = co_await web::Derive(connection, gate_, *step.password);
      // The connection may have stopped while the derivation ran; the session is not called then.
      if (connection.stopped()) co_return false;
      step = session.Checked(id, *step.password, result);
    } else if (step.command) {
      // The command line moves out of the step here; only `id` is read from the old step after
      // this.
      const Answer answer = co_await RunCommand(connection, session, std::move(*step.command));
      if (connection.stopped()) co_return false;
      step = session.Answered(id, answer);
    } else {
      co_return true;
    }
  }
}

asio::awaitable<Answer> RconProtocol::RunCommand(service::TcpConnection& connection,
                                                 const RconSession& session, std::string line) {
  std::optional<Answer> answer = co_await connection.Await<Answer>(
      [&](std::function<void(Answer)> deliver) {
        // The runner may deliver on any thread; `deliver` is what Await gives it to hand back the
        // answer.
        runner_(session.Source(), std::move(line), std::move(deliver));
        return true;
      },
      deadlines_.command_timeout);
  // With no answer before command_timeout, the client still gets a reply, as a refusal, rather
  // than silence.
  if (answer) co_return std::move(*answer);
  co_return Answer{Outcome::kRefused, {"The command gave no answer in time."}};
}

}  // namespace quorvane::rcon
