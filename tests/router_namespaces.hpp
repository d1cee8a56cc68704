#pragma once
// Two network namespaces joined by a veth pair, for tests that talk to a
// router: "client" (192.168.77.2/24, default route via the router) and
// "router" (192.168.77.1/24, plus a WAN interface (one end of a veth pair inside it)). Names carry
// the test process's id, so parallel runs do not collide; the destructor removes both namespaces
// (and with them the interfaces). A thread enters one with Enter (setns: that thread only; threads
// it then starts inherit it). Linux, root.
//
// Thread rule: construct and destroy on the test's thread; Enter on any.

#include <string>

namespace quorvane::test {

class RouterNamespaces {
 public:
  // Sets everything up; ok() tells whether it worked, error() why not.
  // wan: the router's WAN address with prefix ("203.0.113.1/24").
  explicit RouterNamespaces(const std::string& wan = "203.0.113.1/24");
  ~RouterNamespaces();
  RouterNamespaces(const RouterNamespaces&) = delete;
  RouterNamespaces& operator=(const RouterNamespaces&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& client() const { return client_; }
  const std::string& router() const { return router_; }
  // The router's interfaces: toward the client, and its WAN side.
  const std::string& router_lan() const { return router_lan_; }
  const std::string& router_wan() const { return router_wan_; }
  static constexpr const char* kRouterAddress = "192.168.77.1";
  static constexpr const char* kClientAddress = "192.168.77.2";

  // Moves the calling thread into the namespace; false on failure.
  static bool Enter(const std::string& name);

 private:
  bool Run(const std::string& command);

  std::string client_;
  std::string router_;
  std::string router_lan_;
  std::string router_wan_;
  std::string error_;
};

}  // namespace quorvane::test
