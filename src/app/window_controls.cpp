#include "app/window_controls.hpp"

#include <string>
#include <utility>

#include "app/server_window.hpp"
#include "app/window_host.hpp"

namespace quorvane {

void WindowControls::Start(std::function<void()> refused) {
  window_.StartServer(std::move(refused));
}

void WindowControls::Stop(std::function<void()> refused) {
  window_.StopServer(std::move(refused));
}

// Setting a field raises its change notification: the controller writes
// the value to the settings file, and the next start reads the field.
void WindowControls::SetPort(int port) {
  host_.SetField(kPortField, std::to_string(port));
}

void WindowControls::SetUsers(int users) {
  host_.SetField(kUsersField, std::to_string(users));
}

std::string WindowControls::Port() {
  return host_.Field(kPortField);
}

std::string WindowControls::Users() {
  return host_.Field(kUsersField);
}

// The Start/Stop caption says "Stop" while the server runs.
bool WindowControls::Running() {
  return host_.Field(kStartStopField) == kCaptionStop;
}

std::string WindowControls::ReopenLogFile() {
  return window_.ReopenLogFile();
}

}  // namespace quorvane
