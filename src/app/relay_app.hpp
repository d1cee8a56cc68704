#pragma once
// RelayApp: the application object. Owns the I/O thread, its io_context and
// the one live server object g_server, which is confined to that thread.
//
// Thread rule: construct, Shutdown and destroy on the program's main thread;
// Post from any thread. g_server may be touched only by work posted here.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio.hpp"

#include "app/app_service.hpp"
#include "app/ban_store.hpp"
#include "app/event_ring.hpp"
#include "app/moderation_counts.hpp"
#include "app/port_mapping/mapping_settings.hpp"
#include "server/server.hpp"
#include "server/text_gate.hpp"

namespace quorvane {

class PlayerMessages;
class Mutes;
class AccessControl;

class RelayApp {
 public:
  static constexpr std::chrono::milliseconds kDefaultBanCheckPeriod{2000};

  // Starts the I/O thread; g_server starts stopped (no socket, no table).
  // ban_check_period: how often the ban file is checked for changes.
  explicit RelayApp(ServerLimits limits = {},
                    std::chrono::milliseconds ban_check_period = kDefaultBanCheckPeriod);
  // Runs Shutdown if it has not run yet.
  ~RelayApp();
  RelayApp(const RelayApp&) = delete;
  RelayApp& operator=(const RelayApp&) = delete;

  // Runs fn on the I/O thread, after the work posted before it. Any thread.
  void Post(std::function<void()> fn);
  // Program end: every registered client gets the shutdown notice, every
  // connection closes, the I/O thread ends. Waits at most a few seconds.
  // Main thread; idempotent.
  void Shutdown();

  // The I/O context (for constructing servers on the I/O thread).
  asio::io_context& io() { return io_; }
  // The one live server. I/O thread only.
  CServer& server() { return g_server; }
  // The newest event-log rows, for readers on any thread. Any thread.
  EventRing& events() { return events_; }
  // The limits every start uses. I/O thread only after construction.
  const ServerLimits& limits() const { return limits_; }

  // Bans. I/O thread only.
  // Keeps the bans in the file at `path`: reads it now, and again whenever
  // it changes on disk (checked every ban check period; read, parsed and
  // written on the store's own thread), forgetting bans that have run out.
  void EnableBans(const std::string& path);
  // `ban`: bans range for minutes (none: until lifted) with reason, made for
  // the player in slot (0: an address ban; the slot's player is named in
  // the line and kept with the ban). Drops every registered player in range.
  // Returns the one line to tell the operator, naming each player dropped
  // ("Also dropped: ..." for the others at a player's address).
  std::string Ban(const AddressRange& range, int slot, std::optional<long long> minutes,
                  const std::string& reason);
  // The longest ban in minutes that Ban is given (ten years); longer is
  // "until lifted".
  static constexpr long long kMaxBanMinutes = 10LL * 365 * 24 * 60;
  // `unban ADDRESS`. Returns what to tell the operator.
  std::string Unban(const std::string& address);
  // `bans`: one line per ban with its time left and reason.
  std::vector<std::string> BanLines() const;
  // The ban store (null until EnableBans): the list in force and whether it is saved.
  const BanStore* Bans() const { return bans_.get(); }

  // Text gates. I/O thread only.
  // Keeps gate for the app's life and adds it to g_server's text gates,
  // after those added before.
  void AddTextGate(std::unique_ptr<TextGate> gate);
  // Keeps the mute list of the file at path (checked every ban check
  // period) and adds it as a text gate: call it after the other gates, so
  // a muted player's commands still reach theirs.
  void EnableMutes(const std::string& path);
  // The mute list (null until EnableMutes).
  Mutes* mutes() { return mutes_.get(); }
  // Access control (allow list, lobby, join code); null until it runs.
  // I/O thread only.
  AccessControl* Access() const { return access_; }
  void SetAccessControl(AccessControl* access) { access_ = access; }

  // The moderation actions taken so far, by action and surface. I/O thread only.
  ModerationCounts& moderation() { return moderation_; }
  const ModerationCounts& moderation() const { return moderation_; }
  // One event-log line through g_server's window (none without a window).
  // I/O thread only.
  void Report(std::string line);
  // Keeps a service that runs beside the relay; Shutdown stops it (and waits
  // for it) before the relay's own shutdown. I/O thread only.
  void AddService(std::unique_ptr<AppService> service);
  // The welcome and announcements in force (a service kept above; null
  // until EnablePlayerMessages and after Shutdown). I/O thread only.
  PlayerMessages* Messages() const { return messages_; }
  void SetMessages(PlayerMessages* messages) { messages_ = messages; }
  // The one listener told after g_server started listening (its port) or
  // stopped (0); empty: none. I/O thread only.
  void OnServerState(std::function<void(std::uint16_t port)> fn) { server_state_ = std::move(fn); }
  // Called by the controller after it started or stopped g_server. I/O thread only.
  void ServerStateChanged(std::uint16_t port) {
    if (server_state_) server_state_(port);
  }
  // The port mapping's status (off unless it is turned on), for the page
  // and /metrics. I/O thread only.
  portmap::MappingStatus& PortMapping() { return port_mapping_; }

 private:
  void ArmBanCheck();
  // Stops every service, then runs done. I/O thread.
  void StopServices(std::function<void()> done);

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  ServerLimits limits_;
  std::chrono::milliseconds ban_check_period_;
  EventRing events_;
  CServer g_server;
  std::unique_ptr<BanStore> bans_;  // I/O thread; null until EnableBans
  std::unique_ptr<Timer> ban_timer_;
  std::vector<std::unique_ptr<AppService>> services_;  // I/O thread
  PlayerMessages* messages_ = nullptr;                 // I/O thread; one of services_
  // Destroyed before g_server, after the I/O thread has ended.
  std::vector<std::unique_ptr<TextGate>> text_gates_;  // I/O thread
  std::unique_ptr<Mutes> mutes_;                       // I/O thread; null until EnableMutes
  AccessControl* access_ = nullptr;                    // I/O thread; owned by services_
  std::function<void(std::uint16_t)> server_state_;    // I/O thread
  portmap::MappingStatus port_mapping_;                // I/O thread
  ModerationCounts moderation_;                        // I/O thread
  std::thread thread_;
  bool shut_down_ = false;
};

}  // namespace quorvane
