#pragma once
// What the server counts and what a look at it shows: monotonic counters for
// metrics, and a snapshot of the live server for the status page.
//
// Thread rule: the counters live in the server's CoreState and are written
// and read on the I/O thread only; a snapshot is plain data, taken on the I/O
// thread (CServer::Snapshot) and then free to move to any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane {

// Why a connection that held a slot ended. The first group are registered
// players; the last three end a registration in progress.
enum class DropReason : std::uint8_t {
  kQuit,                  // the client sent the quit request
  kClosed,                // the client closed the connection (or a read failed)
  kProtocolError,         // a byte the wire format does not allow
  kOutputLimit,           // too slow: more unsent bytes than the output limit
  kLag,                   // too slow: its oldest unsent byte waited past the lag limit
  kWriteFailed,           // a write to it failed
  kKicked,                // the operator kicked it
  kBanned,                // the operator banned its address
  kShutdown,              // the program ends: the shutdown notice, then close
  kRegistrationFailed,    // the exchange failed (closed, malformed, wrong version, stalled)
  kRegistrationTimedOut,  // the exchange passed its deadline
  kTakenOver,             // a stalled exchange whose slot a newcomer took
  kLobbyTimeout,          // held in the lobby longer than the lobby time
  kProxyRefused,          // a missing, malformed or untrusted PROXY header (never a player)
  kKickedByModerator,     // a moderator kicked it from the game
  kKickedByAdmin,         // an admin kicked it from the game
  kChatFlood,             // the chat budget's ladder reached its kick
  kReservedName,          // a reserved name the player may not use, outside private mode
  kCount
};
// Metric label of a reason: "quit", "closed", "protocol_error",
// "output_limit", "lag", "write_failed", "kicked", "banned", "shutdown",
// "registration_failed", "registration_timed_out", "taken_over",
// "lobby_timeout", "proxy_refused", "kicked_by_moderator", "kicked_by_admin",
// "chat_flood", "reserved_name".
const char* DropReasonLabel(DropReason reason);
// The reason in the event log's words: "quit", "closed by the client",
// "protocol error", "over the memory cap", "too slow", "write failed",
// "kicked by the operator", "banned", "shut down", "registration failed",
// "registration timed out", "taken over", "too long in the lobby",
// "PROXY header refused", "kicked by a moderator", "kicked by an admin",
// "kicked for flooding the chat", "reserved name".
const char* DropReasonText(DropReason reason);

// How a registration exchange ended.
enum class RegistrationResult : std::uint8_t {
  kRegistered,       // the name is stored
  kVersionMismatch,  // the client proved another version
  kFailed,           // closed, malformed or abandoned (deadline, ceiling)
  kFull,             // no free slot: the full marker was sent
  kCount
};
// Metric label: "registered", "version_mismatch", "failed", "full".
const char* RegistrationResultLabel(RegistrationResult result);

// Counters since the program started; they survive stop and start.
struct CoreCounters {
  std::array<std::uint64_t, 256> messages_in_by_kind{};  // framed messages from users, by kind byte
  std::uint64_t deliveries = 0;                          // messages queued to a receiver
  std::uint64_t bytes_out = 0;                           // bytes the kernel took from us
  std::uint64_t writes = 0;  // write calls that handed bytes to the kernel
  std::uint64_t connections_accepted = 0;
  std::uint64_t refused_banned = 0;   // connections closed at once: banned address
  std::uint64_t budget_exceeded = 0;  // times a client went over its send budget
  std::array<std::uint64_t, static_cast<std::size_t>(RegistrationResult::kCount)> registrations{};
  std::array<std::uint64_t, static_cast<std::size_t>(DropReason::kCount)> drops{};

  void Count(DropReason reason) { ++drops[static_cast<std::size_t>(reason)]; }
  void Count(RegistrationResult result) { ++registrations[static_cast<std::size_t>(result)]; }
};

// One registered player, as the status page shows it.
struct PlayerInfo {
  int slot = 0;
  std::uint64_t connection_id = 0;   // unique per run: tells a new player in an old slot
  std::string name;                  // raw Windows-1252 bytes, as the client sent them
  std::uint32_t address = 0;         // IPv4, host order
  std::int64_t connected_since = 0;  // seconds since 1970 (UTC)
  std::uint64_t messages_in = 0;     // framed messages received from it
  std::uint64_t bytes_waiting = 0;   // queued for it, not yet taken by the kernel
  double lag_seconds = 0;            // age of its oldest unsent byte (0: none waiting)
  bool position_known = false;       // it has sent a position message
  float x = 0, y = 0, z = 0;         // its last position (0 until known)
  double round_trip_ms = -1;         // the kernel's smoothed round-trip time; negative: unknown
  bool held = false;                 // held in the lobby: relayed to nobody until admitted
};

// The live server at one moment.
struct ServerSnapshot {
  bool running = false;
  std::uint16_t port = 0;                                     // bound port (0: stopped)
  int capacity = 0;                                           // user slots (MAXUSERS); 0: stopped
  std::size_t registering = 0, registered = 0, draining = 0;  // connections by state
  double pacing_interval_us = 0;                              // write pacing in force (0: unpaced)
  CoreCounters counters;
  std::vector<PlayerInfo> players;  // by slot
};

}  // namespace quorvane
