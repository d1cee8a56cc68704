#pragma once
// ServerWindow: the controller of the server window. Owns the behaviour of
// the port and users fields, the Start/Stop button, the event log and the
// player list; publishes them by name through a WindowHost and knows no
// widget.
//
// Thread rule: every member runs on the host's thread, except the reporting
// sink it hands to the server (see Reports), which the I/O thread calls and
// which forwards each call, whole and in order, to the host's thread, and
// SetPendingReportLimit (any thread).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/log_file.hpp"
#include "app/relay_app.hpp"
#include "app/window_host.hpp"
#include "server/report_target.hpp"

namespace quorvane {

inline constexpr const char* kCaptionStart = "Start";
inline constexpr const char* kCaptionStop = "Stop";
inline constexpr const char* kProductLine = "Quorvane-Server Version 0.1a";
inline constexpr const char* kCreditLine = "by the Quorvane team";
// Rows the event log keeps: past it the oldest row goes.
inline constexpr std::size_t kDefaultEventRowLimit = 10000;
// Reports the server may have waiting for the host's thread: past it a new
// event row is dropped (and counted in one row later); user rows and
// captions are always kept.
inline constexpr std::size_t kDefaultPendingReportLimit = 100000;

class ServerWindow {
 public:
  ServerWindow(RelayApp& app, WindowHost& host);
  // Detaches the reporting sink: reports that arrive later do nothing.
  ~ServerWindow();
  ServerWindow(const ServerWindow&) = delete;
  ServerWindow& operator=(const ServerWindow&) = delete;

  // The initialisation steps that are not painting, in order: the events
  // table shown, sockets start, window reference, the players table shown,
  // settings path, the ban list beside the settings file, Port
  // then Users read from the settings file (each write-back happens through
  // the host's change notification). ban_path: the ban list's file; empty:
  // beside the settings file.
  // Last: the log file (SetLogFilePath, else the settings file's [Log]
  // FILE), opened for appending; a failure is one event-log row.
  void OnInitDialog(const std::string& settings_path, const std::string& ban_path = {});
  // The log file to use instead of the settings file's [Log] FILE ("": none).
  // Call before OnInitDialog.
  void SetLogFilePath(std::string path) { log_file_path_ = std::move(path); }
  // Closes and reopens the log file (after logrotate renamed it). Returns
  // what to tell the operator.
  std::string ReopenLogFile();
  // The Start/Stop button: starts or stops g_server by its state, decided
  // on the I/O thread so that quick presses are taken one after another.
  void OnStartStop();
  // Console variants: start only when stopped, stop only when running;
  // otherwise `refused` runs on the host's thread.
  void StartServer(std::function<void()> refused);
  // The event-log row that says the program ends and why ("Program ends:
  // SIGTERM."); written before the players are told. Host thread.
  void ReportProgramEnd(const std::string& cause);
  void StopServer(std::function<void()> refused);
  // Whether to map the port when the settings file does not say yet: asks
  // once through the host and keeps the answer in the file ([Network]
  // MAP_PORT); nothing when the file says or no one answered. Host's thread,
  // after OnInitDialog.
  std::optional<bool> AskToMapPortOnce();
  // Change notifications of the two fields: write the field to the file.
  void OnPortChange();
  void OnUsersChange();
  // Most rows the event log keeps (at least 1); the oldest go first. Host's thread.
  void SetEventRowLimit(std::size_t rows) { event_row_limit_ = rows == 0 ? 1 : rows; }
  // Most reports waiting for the host's thread before event rows are
  // dropped (at least 1). Any thread.
  void SetPendingReportLimit(std::size_t reports);
  // Called with the settings path the first time a write to the settings
  // file fails, never again (the console reports it; the window, which has
  // no such report, leaves it unset). Host's thread.
  void SetSettingsWriteFailed(std::function<void(const std::string&)> report) {
    settings_write_failed_ = std::move(report);
  }

  // Reporting operations; the host's thread. (The server's I/O thread
  // reaches them through the sink, in batches: the host's queue holds at
  // most one entry for them.) AddEvent also appends the row to the log file,
  // if there is one, and drops the oldest row past the event row limit.
  void AddEvent(const std::string& text, std::int64_t seconds_since_1970);
  void AddUserRow(int slot, const std::string& name);
  void RemoveUserRow(int slot);

  // Forwards the server's reports to the host's thread. Any thread.
  class Reports;

 private:
  enum class Press { kToggle, kStart, kStop };
  void Post(Press press, std::function<void()> refused);
  void StoreSetting(const char* key, std::string_view field);

  RelayApp& app_;
  WindowHost& host_;
  std::string settings_path_;
  std::size_t event_row_limit_ = kDefaultEventRowLimit;
  std::optional<std::string> log_file_path_;  // set: overrides the settings file
  std::unique_ptr<LogFile> log_file_;         // null: no log file
  std::shared_ptr<Reports> reports_;
  std::function<void(const std::string&)> settings_write_failed_;  // reset once called
};

}  // namespace quorvane
