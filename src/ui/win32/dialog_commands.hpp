#pragma once
// DialogCommands: the window program's HostControls, for commands that
// arrive from the remote console: the controls every window host shares,
// the players as the dialog's list shows them, and Exit.
//
// Thread rule: every member on the dialog's thread.

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "app/window_controls.hpp"
#include "win32_dialog_host.hpp"

namespace quorvane::win32 {

class DialogCommands final : public WindowControls {
 public:
  // window and host outlive this object.
  DialogCommands(ServerWindow& window, Win32DialogHost& host)
      : WindowControls(window, host), host_(host) {}
  // The dialog that Quit closes (WM_INITDIALOG); null: none.
  void SetDialog(HWND dialog) { dialog_ = dialog; }

  std::vector<std::pair<std::string, std::string>> Players() override;
  // Closes the dialog as its Exit button does; the program then ends.
  void Quit() override;

 private:
  Win32DialogHost& host_;
  HWND dialog_ = nullptr;
};

}  // namespace quorvane::win32
