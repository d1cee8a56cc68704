#pragma once
// RconProtocol: Source RCON on a connection of the remote console's
// TcpService. It reads packets within the size limit (PacketReader) and
// deadlines, hands each to the connection's RconSession, runs the key
// derivations the session asks for through the PasswordGate and the
// commands through the CommandRunner, and writes the answers, one packet at
// a time in the order they came. It owns what the console's connections
// share: the refusal log, the gate and the runner.
//
// Deadlines: the password must be accepted within auth_timeout of the
// connection's start; once it is, the client may be silent idle_timeout
// between packets; a packet must arrive whole within packet_timeout of its
// first byte, each answer be written within packet_timeout, and a command
// answer within command_timeout (else "no answer in time").
//
// Thread rule: every member on the I/O thread; the runner is called there
// and may answer on any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "app/command_engine.hpp"
#include "platform/asio.hpp"
#include "ui/rcon/rcon_session.hpp"
#include "ui/service/tcp_service.hpp"
#include "ui/web/password_gate.hpp"
#include "ui/web/refusal_log.hpp"

namespace quorvane::rcon {

// Runs a command line from `source` ("rcon 127.0.0.1") as the operator and
// calls reply at most once, on any thread. Called on the I/O thread.
using CommandRunner = std::function<void(std::string source, std::string line, Reply reply)>;

struct RconDeadlines {
  std::chrono::milliseconds auth_timeout{10000};     // from the start to an accepted password
  std::chrono::milliseconds idle_timeout{600000};    // silence between packets, once accepted
  std::chrono::milliseconds packet_timeout{10000};   // one packet, and each answer's write
  std::chrono::milliseconds command_timeout{10000};  // a command's answer
};

// What a connection holds unread at most: the largest packet.
inline constexpr std::size_t kBufferLimit = 4 + kMaxPacketSize;

class RconProtocol final : public service::TcpProtocol {
 public:
  // log: one event-log row; client bytes in it are escaped.
  RconProtocol(std::string address, RconDeadlines deadlines, web::GateSettings gate,
               CommandRunner runner, std::function<void(std::string)> log,
               std::chrono::seconds log_period);

  // TcpProtocol: logs "Remote console on ADDRESS:PORT".
  void Listening(std::uint16_t port) override;
  // TcpProtocol: a rate-limited row per ceiling.
  void Refused(service::Ceiling ceiling, std::uint32_t address, std::size_t limit) override;
  // TcpProtocol: serves packets until the client leaves, a deadline passes,
  // a packet cannot be read, or the connection stops.
  asio::awaitable<void> Serve(service::TcpConnection& connection) override;

  // The rows.
  web::RefusalLog& log() { return log_; }
  const web::PasswordGate& gate() const { return gate_; }

 private:
  // Sends the step's packets, then does what it asks; false: close.
  asio::awaitable<bool> Follow(service::TcpConnection& connection, RconSession& session, Step step);
  asio::awaitable<Answer> RunCommand(service::TcpConnection& connection, const RconSession& session,
                                     std::string line);

  std::string address_;  // where the console listens, for its row
  RconDeadlines deadlines_;
  CommandRunner runner_;
  web::RefusalLog log_;
  web::PasswordGate gate_;
};

}  // namespace quorvane::rcon
