// Quorvane.exe: the relay server with its operator window.
//
// The window runs modally on the main thread; the relay runs on the I/O
// thread that RelayApp owns. When the window has closed, every client gets
// the shutdown notice and the program ends.

#include <windows.h>

#include <commctrl.h>

#include <string>
#include <utility>
#include <vector>

#include "app/limits.hpp"
#include "app/relay_app.hpp"
#include "app/settings.hpp"
#include "platform/date_text.hpp"
#include "server_dialog.hpp"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  // List-views need their window class registered before the dialog opens.
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_LISTVIEW_CLASSES;
  InitCommonControlsEx(&controls);
  quorvane::InitLocaleForTimeText();

  // Limits come from the optional Limits section of the settings file; what
  // it holds that cannot be read goes to the event log once it exists.
  std::vector<std::string> notes;
  quorvane::RelayApp app(quorvane::ReadLimits(quorvane::DefaultSettingsPath(), notes));
  {
    quorvane::win32::ServerDialog dialog(instance, app, std::move(notes));
    dialog.Run();
  }  // the controller goes before the server's shutdown
  app.Shutdown();
  return 0;
}
