#include <windows.h>

#include <mutex>

#include "platform/signals.hpp"

namespace quorvane::platform {
namespace {

// Set once before the handler is installed.
std::function<void(const char*)>* g_on_signal = nullptr;

const char* EventName(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "Ctrl+C";
    case CTRL_BREAK_EVENT:
      return "Ctrl+Break";
    case CTRL_CLOSE_EVENT:
      return "the console was closed";
    case CTRL_LOGOFF_EVENT:
      return "logoff";
    default:
      return "system shutdown";
  }
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (g_on_signal != nullptr) (*g_on_signal)(EventName(event));
  // Closing the console ends the process when this returns: give the
  // program its time to send the shutdown notices first.
  Sleep(3000);
  return TRUE;
}

}  // namespace

void WatchTerminationRequests(std::function<void(const char* cause)> on_signal,
                              std::function<void()>) {
  g_on_signal = new std::function<void(const char*)>(std::move(on_signal));
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace quorvane::platform
