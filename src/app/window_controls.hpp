#pragma once
// WindowControls: the HostControls that every host of a ServerWindow
// shares (start and stop, the Port and Users fields, the log file), over
// the controller and its WindowHost. A host adds what only it knows: its
// player list and how the program ends.
//
// Thread rule: every member on the host's thread.

#include <functional>

#include "app/commands.hpp"

namespace quorvane {

class ServerWindow;
class WindowHost;

class WindowControls : public HostControls {
 public:
  // window and host outlive this object.
  WindowControls(ServerWindow& window, WindowHost& host) : window_(window), host_(host) {}

  void Start(std::function<void()> refused) override;
  void Stop(std::function<void()> refused) override;
  void SetPort(int port) override;
  void SetUsers(int users) override;
  std::string Port() override;
  std::string Users() override;
  bool Running() override;
  std::string ReopenLogFile() override;

 protected:
  // The controller these controls steer (for a host's own rows, such as its end).
  ServerWindow& window() { return window_; }

 private:
  ServerWindow& window_;
  WindowHost& host_;
};

}  // namespace quorvane
