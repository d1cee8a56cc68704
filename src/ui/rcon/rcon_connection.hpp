#pragma once
// RconConnection: one connection of the remote console. It reads packets
// within the size limit (PacketReader) and deadlines, hands each to its
// RconSession, runs the key derivations the session asks for through the
// PasswordGate and the commands through the CommandRunner, and writes the
// answers, one packet at a time in the order they came.
//
// Deadlines: the password must be accepted within auth_timeout of the
// connection's start; once it is, the client may be silent idle_timeout
// between packets; a packet must arrive whole within packet_timeout of its
// first byte, each answer be written within packet_timeout, and a command
// answer within command_timeout (else "no answer in time").
//
// Thread rule: every member on the I/O thread. The gate and the log must
// outlive Run; the runner may answer on any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/beast/core.hpp>

#include "app/command_engine.hpp"
#include "platform/asio.hpp"
#include "ui/rcon/rcon_session.hpp"
#include "ui/web/password_gate.hpp"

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

class RconConnection {
 public:
  // address: the client's IPv4 address (host order).
  RconConnection(Socket socket, std::uint32_t address, RconDeadlines deadlines,
                 const CommandRunner& runner, web::PasswordGate& gate, web::RefusalLog& log);
  RconConnection(const RconConnection&) = delete;
  RconConnection& operator=(const RconConnection&) = delete;

  // Serves packets until the client leaves, a deadline passes, a packet
  // cannot be read, or Stop; then closes the socket. Never throws.
  asio::awaitable<void> Run();
  // Closes the socket and cancels a wait; Run ends soon after.
  void Stop();
  // The client's address (host order).
  std::uint32_t address() const;

 private:
  using Stream =
      boost::beast::basic_stream<asio::ip::tcp, Executor, boost::beast::unlimited_rate_policy>;

  asio::awaitable<void> Serve();
  // Reads one packet: good or bad as the reader says; indeterminate when
  // the connection ended (closed, timed out, stopped) first.
  asio::awaitable<PacketReader::Result> Read(PacketReader& reader);
  // Sends the step's packets, then does what it asks; false: close.
  asio::awaitable<bool> Follow(Step step);
  asio::awaitable<web::CheckResult> Derive(std::string password);
  asio::awaitable<Answer> RunCommand(std::string line);

  Stream stream_;
  Timer timer_;  // waits for a derivation's result or a command's answer
  std::uint32_t address_;
  RconDeadlines deadlines_;
  const CommandRunner& runner_;
  web::PasswordGate& gate_;
  RconSession session_;
  std::chrono::steady_clock::time_point auth_deadline_;
  std::string buffer_;  // read, not yet a packet
  bool stopped_ = false;
};

}  // namespace quorvane::rcon
