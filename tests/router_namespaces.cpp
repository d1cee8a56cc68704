/*
 * Builds a client and a router network namespace with the ip tool, joins them with veth pairs, and
 * removes both again on destruction. The constructor runs its commands strictly in order and stops
 * at the first one that fails, leaving error_ set so ok() turns false. Later steps depend on
 * earlier ones: a veth end can only be placed in a namespace that already exists, and the client's
 * default route needs its address on the shared subnet first.
 */
#include "router_namespaces.hpp"

#if !defined(_WIN32)

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

namespace quorvane::test {

// Names carry the process id, so pid 4242 gives the namespace qv-map-4242-c and the interface
// qvm4242c.
RouterNamespaces::RouterNamespaces(const std::string& wan) {
  const std::string id = std::to_string(::getpid());
  client_ = "qv-map-" + id + "-c";
  router_ = "qv-map-" + id + "-r";
  const std::string lan_c = "qvm" + id + "c";
  const std::string lan_r = "qvm" + id + "r";
  const std::string wan_if = "qvm" + id + "w";
  router_lan_ = lan_r;
  router_wan_ = wan_if;
  const std::string in_c = "ip -n " + client_ + " ";
  const std::string in_r = "ip -n " + router_ + " ";
  const std::string commands[] = {
      "ip netns add " + client_,
      "ip netns add " + router_,
      "ip link add " + lan_c + " netns " + client_ + " type veth peer name " + lan_r + " netns " +
          router_,
      in_c + "link set lo up",
      in_r + "link set lo up",
      in_c + "addr add " + kClientAddress + "/24 dev " + lan_c,
      in_r + "addr add " + kRouterAddress + "/24 dev " + lan_r,
      in_c + "link set " + lan_c + " up",
      in_r + "link set " + lan_r + " up",
      in_c + "route add default via " + kRouterAddress,
      // The WAN side: a veth pair of its own (no dummy interfaces here).
      in_r + "link add " + wan_if + " type veth peer name " + wan_if + "x",
      in_r + "addr add " + wan + " dev " + wan_if,
      in_r + "link set " + wan_if + " up",
      in_r + "link set " + wan_if + "x up",
  };
  for (const std::string& command : commands) {
    if (!Run(command)) return;
  }
}

// Both namespaces are deleted even after a partial setup, and errors about missing ones are sent
// to /dev/null.
RouterNamespaces::~RouterNamespaces() {
  std::system(("ip netns delete " + client_ + " 2>/dev/null").c_str());
  std::system(("ip netns delete " + router_ + " 2>/dev/null").c_str());
}

bool RouterNamespaces::Run(const std::string& command) {
  if (std::system((command + " 2>/dev/null").c_str()) == 0) return true;
  error_ = "failed (root and iproute2 needed): " + command;
  return false;
}

bool RouterNamespaces::Enter(const std::string& name) {
  const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

}  // namespace quorvane::test

#endif
