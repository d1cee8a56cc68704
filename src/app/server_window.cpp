#include "app/server_window.hpp"

#include <algorithm>
#include <ctime>
#include <deque>
#include <iterator>
#include <utility>
#include <vector>

#include "app/access.hpp"
#include "app/numbers.hpp"
#include "app/settings.hpp"
#include "platform/date_text.hpp"
#include "platform/profile.hpp"
#include "platform/sockets.hpp"

namespace quorvane {

// The server's reporting target. The I/O thread calls it; each call becomes
// one closure run on the host's thread, in the order the calls were made, so
// list steps of different calls never interleave. The closures wait here and
// reach the host in batches behind one entry of the host's queue: however
// fast the server reports, the host's queue does not grow, and the host's
// other work (the operator's commands) takes turns with the batches. After
// Detach every call does nothing.
class ServerWindow::Reports final : public ReportTarget,
                                    public std::enable_shared_from_this<Reports> {
 public:
  Reports(ServerWindow* window, WindowHost* host) : window_(window), host_(host) {}

  void AddEvent(std::string text) override {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    Forward([text = std::move(text), now](ServerWindow& w) { w.AddEvent(text, now); },
            /*droppable=*/true);
  }
  void AddUserRow(int slot, std::string name) override {
    Forward([slot, name = std::move(name)](ServerWindow& w) { w.AddUserRow(slot, name); });
  }
  void RemoveUserRow(int slot, std::string) override {
    Forward([slot](ServerWindow& w) { w.RemoveUserRow(slot); });
  }
  // Sets the Start/Stop caption (from the I/O thread).
  void Caption(const char* caption) {
    Forward([caption](ServerWindow& w) { w.host_.SetField(kStartStopField, caption); });
  }
  // Removes every row of the players table (from the I/O thread).
  void ClearPlayers() {
    Forward([](ServerWindow& w) { w.host_.ClearRows(kPlayersTable); });
  }
  // Runs fn on the host's thread if the window still exists. A droppable
  // call (an event row) that finds the pending limit reached is dropped
  // and counted instead; the count becomes one row once the backlog is
  // worked off.
  void Forward(std::function<void(ServerWindow&)> fn, bool droppable = false) {
    std::lock_guard lock(mutex_);
    if (host_ == nullptr) return;
    if (droppable && pending_.size() >= pending_limit_) {
      ++dropped_;
      return;
    }
    pending_.push_back(std::move(fn));
    PostDrain();
  }
  void SetPendingLimit(std::size_t reports) {
    std::lock_guard lock(mutex_);
    pending_limit_ = reports == 0 ? 1 : reports;
  }
  void Detach() {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
    host_ = nullptr;
    pending_.clear();
  }

 private:
  // Calls run per turn on the host's thread.
  static constexpr std::size_t kBatch = 256;

  // Asks the host for one run of Drain unless one is asked for already.
  // Call with mutex_ held.
  void PostDrain() {
    if (drain_posted_ || host_ == nullptr) return;
    drain_posted_ = true;
    host_->PostToHost([self = shared_from_this()] { self->Drain(); });
  }
  // Host's thread: runs up to kBatch waiting calls, then asks for another
  // turn when more wait (so posted work in between gets its turn).
  void Drain() {
    std::vector<std::function<void(ServerWindow&)>> batch;
    std::uint64_t dropped = 0;
    ServerWindow* window = nullptr;
    {
      std::lock_guard lock(mutex_);
      drain_posted_ = false;
      window = window_;
      const auto n = static_cast<long>(std::min(pending_.size(), kBatch));
      batch.assign(std::make_move_iterator(pending_.begin()),
                   std::make_move_iterator(pending_.begin() + n));
      pending_.erase(pending_.begin(), pending_.begin() + n);
      if (!pending_.empty()) {
        PostDrain();
      } else {
        dropped = std::exchange(dropped_, 0);
      }
    }
    // Detach runs on this thread too: the window stays for the whole batch.
    if (window == nullptr) return;
    for (auto& fn : batch) fn(*window);
    if (dropped != 0) {
      window->AddEvent(std::to_string(dropped) +
                           " event rows were lost: the server reported them faster than the "
                           "event log could take them.",
                       static_cast<std::int64_t>(std::time(nullptr)));
    }
  }

  std::mutex mutex_;  // guards every member below
  ServerWindow* window_;
  WindowHost* host_;
  std::deque<std::function<void(ServerWindow&)>> pending_;
  std::size_t pending_limit_ = kDefaultPendingReportLimit;
  std::uint64_t dropped_ = 0;  // event rows dropped since the last told count
  bool drain_posted_ = false;  // a Drain is in the host's queue
};

ServerWindow::ServerWindow(RelayApp& app, WindowHost& host)
    : app_(app), host_(host), reports_(std::make_shared<Reports>(this, &host)) {}

ServerWindow::~ServerWindow() {
  reports_->Detach();
  // The server forgets the window on its own thread; the closure keeps the
  // sink alive until then.
  app_.Post([&app = app_, reports = reports_] {
    if (app.server().GetWindow() == reports.get()) app.server().SetWindow(nullptr);
  });
}

void ServerWindow::OnInitDialog(const std::string& settings_path, const std::string& ban_path) {
  host_.ShowTable(kEventsTable);
  platform::InitSockets();
  app_.Post([&app = app_, reports = reports_] { app.server().SetWindow(reports.get()); });
  host_.ShowTable(kPlayersTable);
  settings_path_ = settings_path;
  // The ban list lives beside the settings file unless the console names
  // another file; both programs honour it.
  app_.Post([&app = app_, path = ban_path.empty() ? BanFilePathFor(settings_path) : ban_path] {
    app.EnableBans(path);
  });
  // Setting a field raises its change notification: each value read is
  // written straight back.
  host_.SetField(kPortField, ReadSetting(settings_path_, kPortKey));
  host_.SetField(kUsersField, ReadSetting(settings_path_, kUsersKey));
  const std::string log_path =
      log_file_path_ ? *log_file_path_ : LogFilePathFromSettings(settings_path_);
  if (!log_path.empty()) {
    log_file_ = std::make_unique<LogFile>(log_path);
    if (const auto notice = log_file_->Open()) {
      AddEvent(*notice, static_cast<std::int64_t>(std::time(nullptr)));
    }
  }
}

std::string ServerWindow::ReopenLogFile() {
  if (!log_file_) return "No log file is in use.";
  if (const auto notice = log_file_->Reopen()) {
    AddEvent(*notice, static_cast<std::int64_t>(std::time(nullptr)));
  }
  return log_file_->writing() ? "Log file " + log_file_->path() + " reopened."
                              : "Log file " + log_file_->path() + " cannot be opened.";
}

void ServerWindow::SetPendingReportLimit(std::size_t reports) {
  reports_->SetPendingLimit(reports);
}

void ServerWindow::OnPortChange() {
  StoreSetting(kPortKey, kPortField);
}

void ServerWindow::OnUsersChange() {
  StoreSetting(kUsersKey, kUsersField);
}

void ServerWindow::StoreSetting(const char* key, std::string_view field) {
  if (WriteSetting(settings_path_, key, host_.Field(field)) || !settings_write_failed_) {
    return;
  }
  const auto report = std::move(settings_write_failed_);
  settings_write_failed_ = nullptr;
  report(settings_path_);
}

std::optional<bool> ServerWindow::AskToMapPortOnce() {
  constexpr const char* kKey = "MAP_PORT";
  if (!GetProfileString(portmap::kNetworkSection, kKey, "", 8, settings_path_).empty()) {
    return std::nullopt;
  }
  const auto yes = host_.AskYesNo(
      "Ask the router to forward the game port to this computer while the server runs, so that "
      "players on the Internet can join? (UPnP, NAT-PMP or PCP; this can be changed later in "
      "the settings file, [Network] MAP_PORT)");
  if (yes) WriteProfileString(portmap::kNetworkSection, kKey, *yes ? "1" : "0", settings_path_);
  return yes;
}

void ServerWindow::OnStartStop() {
  Post(Press::kToggle, nullptr);
}
void ServerWindow::StartServer(std::function<void()> refused) {
  Post(Press::kStart, std::move(refused));
}
void ServerWindow::StopServer(std::function<void()> refused) {
  Post(Press::kStop, std::move(refused));
}

void ServerWindow::ReportProgramEnd(const std::string& cause) {
  AddEvent("Program ends: " + cause + ".", std::time(nullptr));
}

void ServerWindow::Post(Press press, std::function<void()> refused) {
  // The fields are read at the moment of the press.
  const std::string port_text = host_.Field(kPortField);
  const std::string users_text = host_.Field(kUsersField);
  app_.Post([&app = app_, reports = reports_, press, refused = std::move(refused), port_text,
             users_text]() mutable {
    CServer& g_server = app.server();
    const bool running = g_server.IsRunning();
    if ((press == Press::kStart && running) || (press == Press::kStop && !running)) {
      if (refused) reports->Forward([refused = std::move(refused)](ServerWindow&) { refused(); });
      return;
    }
    if (!running) {
      // Reserved names that cannot be read refuse every start.
      if (const AccessControl* access = app.Access();
          access != nullptr && !access->StartRefusal().empty()) {
        reports->AddEvent(access->StartRefusal());
        return;
      }
      const int port = LenientToInt(port_text);
      const int users = LenientToInt(users_text);
      CServer started(app.io(), port, users, reports.get(), app.limits());
      g_server.CopyFrom(started);
      g_server.SetUserCount(users);
      if (g_server.IsRunning()) {
        g_server.StartAccepting();
        reports->Caption(kCaptionStop);
        app.ServerStateChanged(g_server.LocalPort());
      }
      return;
    }
    g_server.Stop();
    reports->Caption(kCaptionStart);
    reports->ClearPlayers();
    CServer stopped(app.io(), app.limits());
    g_server.CopyFrom(stopped);
    reports->AddEvent("Server closed.");
    app.ServerStateChanged(0);
  });
}

void ServerWindow::AddEvent(const std::string& text, std::int64_t seconds_since_1970) {
  const std::string time_text = EventTimeText(seconds_since_1970);
  host_.AddRow(kEventsTable, {text, time_text});
  // The oldest rows go: the log holds the newest event_row_limit_ rows.
  host_.KeepNewest(kEventsTable, event_row_limit_);
  app_.events().Add(seconds_since_1970, time_text, text);
  if (log_file_) {
    // A notice is a row of its own. Append gives one only when the file's
    // state changes (written / failed), so this ends two levels down at most.
    if (const auto notice = log_file_->Append(seconds_since_1970, text)) {
      AddEvent(*notice, seconds_since_1970);
    }
  }
}

void ServerWindow::AddUserRow(int slot, const std::string& name) {
  host_.AddRow(kPlayersTable, {name, std::to_string(slot)});
}

void ServerWindow::RemoveUserRow(int slot) {
  // The row is found by its slot number (the table's key), never by the
  // name: two users may carry the same name, or names that differ only in case.
  host_.RemoveRow(kPlayersTable, std::to_string(slot));
}

}  // namespace quorvane
