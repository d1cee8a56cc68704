#include <windows.h>

#include <mutex>

#include "platform/signals.hpp"

namespace quorvane::platform {
namespace {

std::function<void()>* g_on_signal = nullptr;  // set once before the handler is installed

BOOL WINAPI OnConsoleEvent(DWORD) {
  if (g_on_signal != nullptr) (*g_on_signal)();
  // Closing the console ends the process when this returns: give the
  // program its time to send the shutdown notices first.
  Sleep(3000);
  return TRUE;
}

}  // namespace

void WatchTerminationRequests(std::function<void()> on_signal, std::function<void()>) {
  g_on_signal = new std::function<void()>(std::move(on_signal));
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace quorvane::platform
