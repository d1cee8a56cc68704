#pragma once
// ServerWindow: the controller of the server window. Owns the behaviour of
// the Port and Users fields, the Start/Stop button, the event log and the
// user list; talks to real controls only through a WindowHost.
//
// Thread rule: every member runs on the host's thread, except the reporting
// sink it hands to the server (see Reports), which the I/O thread calls and
// which forwards each call, whole and in order, to the host's thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/relay_app.hpp"
#include "app/window_host.hpp"
#include "server/report_target.hpp"

namespace quorvane {

inline constexpr const char* kCaptionStart = "Start";
inline constexpr const char* kCaptionStop = "Stop";
inline constexpr std::uint32_t kEventLogExStyle = 0x0820;  // full row select, underline hot
inline constexpr std::uint32_t kUserListExStyle = 0x0030;  // full row select, header drag
inline constexpr const char* kProductLine = "Quorvane-Server Version 0.1a";
inline constexpr const char* kCreditLine = "by the Quorvane team";

class ServerWindow {
 public:
  ServerWindow(RelayApp& app, WindowHost& host);
  // Detaches the reporting sink: reports that arrive later do nothing.
  ~ServerWindow();
  ServerWindow(const ServerWindow&) = delete;
  ServerWindow& operator=(const ServerWindow&) = delete;

  // The initialisation steps that are not painting, in order: event log
  // columns and styles, sockets start, window reference, user list styles
  // and columns, settings path, the ban list beside the settings file, Port
  // then Users read from the settings file (each write-back happens through
  // the host's change notification). ban_path: the ban list's file; empty:
  // beside the settings file.
  void OnInitDialog(const std::string& settings_path, const std::string& ban_path = {});
  // The Start/Stop button: starts or stops g_server by its state, decided
  // on the I/O thread so that quick presses are taken one after another.
  void OnStartStop();
  // Console variants: start only when stopped, stop only when running;
  // otherwise `refused` runs on the host's thread.
  void StartServer(std::function<void()> refused);
  void StopServer(std::function<void()> refused);
  // Change notifications of the two fields: write the field to the file.
  void OnPortChange();
  void OnUsersChange();
  // Called with the settings path the first time a write to the settings
  // file fails, never again (the console reports it; the window, which has
  // no such report, leaves it unset). Host's thread.
  void SetSettingsWriteFailed(std::function<void(const std::string&)> report) {
    settings_write_failed_ = std::move(report);
  }

  // Reporting operations; the host's thread. (The server's I/O thread
  // reaches them through the sink.)
  void AddEvent(const std::string& text, std::int64_t seconds_since_1970);
  void AddUserRow(int slot, const std::string& name);
  void RemoveUserRow(int slot);

  // Forwards the server's reports to the host's thread. Any thread.
  class Reports;

 private:
  enum class Press { kToggle, kStart, kStop };
  void Post(Press press, std::function<void()> refused);
  void StoreSetting(const char* key, int field);

  RelayApp& app_;
  WindowHost& host_;
  std::string settings_path_;
  std::shared_ptr<Reports> reports_;
  std::function<void(const std::string&)> settings_write_failed_;  // reset once called
};

}  // namespace quorvane
