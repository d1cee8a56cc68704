#pragma once
// ServerDialog: the server window as a modal Win32 dialog (template 102).
// Routes the dialog's messages to the ServerWindow controller, which talks
// back through a Win32DialogHost; adds the about box to the system menu and
// draws the icon when minimised.
//
// Thread rule: construct, Run and destroy on one thread, which then owns
// the dialog; the I/O thread reaches the window only through the host's
// PostToHost (the remote console's commands too, while the dialog is open).

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/command_engine.hpp"
#include "app/rcon_settings.hpp"
#include "app/relay_app.hpp"
#include "app/server_window.hpp"
#include "dialog_commands.hpp"
#include "win32_dialog_host.hpp"

namespace quorvane::win32 {

class ServerDialog {
 public:
  // Loads the icon; the controller is created here, the window in Run.
  // notes: lines about settings that could not be read (ReadLimits), put
  // into the event log when the window opens.
  ServerDialog(HINSTANCE instance, RelayApp& app, std::vector<std::string> notes = {});
  ServerDialog(const ServerDialog&) = delete;
  ServerDialog& operator=(const ServerDialog&) = delete;

  // Shows the dialog modally; returns when it has been closed and destroyed.
  INT_PTR Run();

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static INT_PTR CALLBACK AboutProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  INT_PTR HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  INT_PTR OnInitDialog(HWND hwnd);
  // True when the command was handled.
  bool OnCommand(HWND hwnd, int id, int code);
  void PaintMinimised(HWND hwnd);
  // Starts the remote console, whose commands run on this thread.
  void EnableRemoteConsole(const RconSettings& settings);

  // What the remote console's runner reaches: the dialog while it is open.
  // The runner outlives the dialog (it goes at the relay's shutdown).
  struct Door {
    std::mutex mutex;
    ServerDialog* dialog = nullptr;  // guarded by mutex; null once closed
  };

  HINSTANCE instance_;
  HICON icon_;
  RelayApp& app_;
  std::vector<std::string> notes_;
  // The host outlives the controller, which holds a reference to it.
  Win32DialogHost host_;
  ServerWindow controller_;
  DialogCommands commands_;
  CommandEngine engine_;
  std::shared_ptr<Door> door_ = std::make_shared<Door>();
};

}  // namespace quorvane::win32
