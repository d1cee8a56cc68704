// The port mapper against routers in network namespaces the test creates
// and removes: a fake router (PCP, NAT-PMP, UPnP) for forwarding, renewal,
// removal, refusals with asking again, old forwardings, and external
// addresses that are not public; and Debian's miniupnpd with a private WAN
// address, which answers as a router behind carrier-grade NAT does. Needs
// root (CI runs as root): a namespace that cannot be made fails the test.
#if !defined(_WIN32)

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/port_mapping/port_mapper.hpp"
#include "fake_router.hpp"
#include "router_namespaces.hpp"
#include "server/ipv4_text.hpp"
#include "support.hpp"

namespace quorvane::test {
namespace {

using namespace portmap;
using namespace std::chrono_literals;

// The port the mapper is asked to forward; every expected row uses it for the external port as
// well, and the old forwardings below are named after it.
constexpr std::uint16_t kPort = 1500;
// Upper bound on every wait in this file: for a row, for the mapper to stop, or for a record from
// the fake router.
constexpr auto kTimeout = 30s;

// Short waits: a silent protocol costs 50+100+200+400 ms, a refusal is
// asked again after 200 ms, then 400 ms, ...
MappingSettings QuickSettings() {
  MappingSettings settings;
  settings.enabled = true;
  // The miniupnpd tests raise this to 100 ms, because a real daemon answers more slowly than the
  // fake router does.
  settings.answer_wait = 50ms;
  settings.retry_wait = 200ms;
  return settings;
}

// A PortMapper on a thread of its own inside the client namespace (its
// sockets and its route table are that namespace's), and the rows it wrote.
class Client {
 public:
  // The promise makes the constructor block until the thread has tried to enter the namespace, so
  // ok() is settled when it returns. If entering fails, the thread ends without running io_, and
  // the PortMapper posted below is never built.
  Client(const std::string& namespace_name, MappingSettings settings) {
    std::promise<bool> entered;
    auto ready = entered.get_future();
    thread_ = std::thread([this, namespace_name, &entered] {
      const bool in = RouterNamespaces::Enter(namespace_name);
      entered.set_value(in);
      if (in) io_.run();
    });
    ok_ = ready.get();
    // The mapper is created, started and later destroyed on io_'s thread, so every PortMapper call
    // stays on that one thread. Its row callback also runs there and hands rows to test threads
    // through mutex_ and changed_.
    asio::post(io_, [this, settings] {
      mapper_ = std::make_unique<PortMapper>(io_, settings, kPort, [this](std::string row) {
        {
          std::lock_guard lock(mutex_);
          rows_.push_back(std::move(row));
        }
        changed_.notify_all();
      });
      mapper_->Start();
    });
  }
  // The mapper's reset is posted first so it is destroyed on io_'s thread. Releasing work_ then
  // lets run() return once the queue is empty; without that, join would never finish.
  ~Client() {
    asio::post(io_, [this] { mapper_.reset(); });
    work_.reset();
    thread_.join();
  }

  bool ok() const { return ok_; }
  // Waits for a row for which match holds.
  bool WaitForRow(const std::function<bool(const std::string&)>& match) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kTimeout,
                             [&] { return std::any_of(rows_.begin(), rows_.end(), match); });
  }
  // Matches only a row equal to the given text.
  bool WaitForRow(const std::string& row) {
    return WaitForRow([&](const std::string& r) { return r == row; });
  }
  // Stops the mapper and waits until it has finished.
  bool Stop() {
    // Stop is posted so it runs on io_'s thread. Its completion sets stopped_, and that flag is
    // what the wait below watches for.
    asio::post(io_, [this] {
      mapper_->Stop([this] {
        {
          std::lock_guard lock(mutex_);
          stopped_ = true;
        }
        changed_.notify_all();
      });
    });
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kTimeout, [&] { return stopped_; });
  }
  std::vector<std::string> Rows() {
    std::lock_guard lock(mutex_);
    return rows_;
  }

 private:
  asio::io_context io_;
  // It is built with the object, before the thread starts, so io_.run() keeps going while the
  // mapper has nothing queued, for example between renewals.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<PortMapper> mapper_;  // io_'s thread
  std::thread thread_;
  bool ok_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> rows_;  // guarded by mutex_
  bool stopped_ = false;           // guarded by mutex_
};

// Turns dotted text into the form that MappedRow and kRouter use. It is only called on literal
// addresses.
std::uint32_t Ip(const char* text) {
  return *ParseIPv4(text);
}
// The router's address as the mapper names it in its rows.
const std::uint32_t kRouter = Ip(RouterNamespaces::kRouterAddress);

using Udp = FakeRouterBehaviour::Udp;

// In each case the fake router answers UDP only in the chosen protocol. UPnP is always on, so the
// UPnP case is reached only after PCP and NAT-PMP get no answer. A 2 s lease shows renewal as a
// second map request.
TEST(PortMapper, ForwardsRenewsAndRemovesWithEachProtocol) {
  RouterNamespaces net;
  ASSERT_TRUE(net.ok()) << net.error();
  const struct Case {
    Protocol protocol;
    Udp udp;
  } cases[] = {
      {Protocol::kPcp, Udp::kPcp},
      {Protocol::kNatPmp, Udp::kNatPmpOnly},
      {Protocol::kUpnp, Udp::kSilent},
  };
  // Each case gets a new router and client, so the records and rows of one case do not carry into
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(ProtocolName(c.protocol));
    FakeRouterBehaviour behaviour;
    behaviour.udp = c.udp;
    behaviour.upnp = true;
    FakeRouter router(net.router(), RouterNamespaces::kRouterAddress, behaviour);
    ASSERT_TRUE(router.ok());
    MappingSettings settings = QuickSettings();
    settings.lease_seconds = 2;  // renewed after 1 s
    Client client(net.client(), settings);
    ASSERT_TRUE(client.ok());
    const std::string mapped = MappedRow(kRouter, kPort, c.protocol, Ip("203.0.113.7"), kPort);
    ASSERT_TRUE(client.WaitForRow(mapped)) << ::testing::PrintToString(client.Rows());
    EXPECT_TRUE(router.WaitFor([](const FakeRouterRecord& r) { return r.maps >= 2; }, kTimeout))
        << "the forwarding was not renewed";
    ASSERT_TRUE(client.Stop());
    // Exactly two rows are expected: the renewal writes no row of its own, and Stop adds the
    // removal.
    EXPECT_EQ(client.Rows(),
              (std::vector<std::string>{mapped, RemovedRow(kRouter, kPort, c.protocol, true)}));
    const FakeRouterRecord record = router.Record();
    EXPECT_EQ(record.removals, 1);
    EXPECT_TRUE(record.table.empty());
  }
}

TEST(PortMapper, FailureRowsSayWhatTheRouterAnswered) {
  RouterNamespaces net;
  ASSERT_TRUE(net.ok()) << net.error();
  const struct Case {
    const char* name;
    FakeRouterBehaviour behaviour;
    const char* said;
  } cases[] = {
      {"nothing answers", {}, "did not answer PCP, NAT-PMP or UPnP."},
      {"PCP and NAT-PMP refuse",
       {Udp::kPcp, 2, 2, false, 0, "203.0.113.7"},
       "answered PCP: not authorized (port mapping is turned off in the router); NAT-PMP: not "
       "authorized (port mapping is turned off in the router)."},
      {"UPnP refuses",
       {Udp::kSilent, 0, 0, true, 606, "203.0.113.7"},
       "answered UPnP: AddPortMapping with error 606 (action not authorized; the router says "
       "\"Action not authorized\")."},
      {"UPnP names an external address that is not one",
       {Udp::kSilent, 0, 0, true, 0, "\x1b[31mhello"},
       "answered UPnP: an external address that is not IPv4: \"\\x1B[31mhello\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouter router(net.router(), RouterNamespaces::kRouterAddress, c.behaviour);
    ASSERT_TRUE(router.ok());
    Client client(net.client(), QuickSettings());
    ASSERT_TRUE(client.ok());
    // Only the start of the row is checked; anything after "Turn on UPnP or NAT-PMP" may vary.
    const std::string head = "Port mapping failed: the router 192.168.77.1 " + std::string(c.said) +
                             " Turn on UPnP or NAT-PMP";
    ASSERT_TRUE(client.WaitForRow([&](const std::string& r) { return r.rfind(head, 0) == 0; }))
        << ::testing::PrintToString(client.Rows());
    ASSERT_TRUE(client.Stop());
    // A single row: the failure is reported once, and Stop writes no removal because nothing was
    // forwarded.
    EXPECT_EQ(client.Rows().size(), 1u) << ::testing::PrintToString(client.Rows());
  }
}

TEST(PortMapper, AsksAgainAfterARefusalAndSaysItOnce) {
  RouterNamespaces net;
  ASSERT_TRUE(net.ok()) << net.error();
  FakeRouterBehaviour behaviour;
  behaviour.upnp = true;
  // 718 makes the fake router refuse AddPortMapping as a conflict with an existing entry.
  behaviour.add_fault = 718;
  FakeRouter router(net.router(), RouterNamespaces::kRouterAddress, behaviour);
  ASSERT_TRUE(router.ok());
  Client client(net.client(), QuickSettings());
  ASSERT_TRUE(client.ok());
  // Three refusals means the mapper asked again at least twice after the first refusal.
  ASSERT_TRUE(router.WaitFor([](const FakeRouterRecord& r) { return r.refusals >= 3; }, kTimeout));
  behaviour.add_fault = 0;
  // The router's answers change while it keeps running, so the mapper's next retry succeeds.
  router.SetBehaviour(behaviour);
  const std::string mapped = MappedRow(kRouter, kPort, Protocol::kUpnp, Ip("203.0.113.7"), kPort);
  ASSERT_TRUE(client.WaitForRow(mapped));
  ASSERT_TRUE(client.Stop());
  const auto rows = client.Rows();
  // Three rows in total: the refusal said once despite the repeats, the mapping, and the row from
  // Stop, which is not checked here.
  ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
  EXPECT_NE(rows[0].find("UPnP: AddPortMapping with error 718 (the port is forwarded to another "
                         "device already; the router says \"ConflictInMappingEntry\")"),
            std::string::npos)
      << rows[0];
  EXPECT_EQ(rows[1], mapped);
}

TEST(PortMapper, RemovesOnlyItsOwnOldForwardings) {
  RouterNamespaces net;
  ASSERT_TRUE(net.ok()) << net.error();
  FakeRouterBehaviour behaviour;
  behaviour.upnp = true;
  FakeRouter router(net.router(), RouterNamespaces::kRouterAddress, behaviour);
  ASSERT_TRUE(router.ok());
  // Of the four entries, only the 1500 one has this client's address, this port and the mapper's
  // description. The 1501 entry carries the same description but belongs to another machine.
  const std::string me = RouterNamespaces::kClientAddress;
  router.AddForwarding({80, me, "web"});
  router.AddForwarding({1600, me, "quorvane-server 1600"});              // another server's port
  router.AddForwarding({1501, "192.168.77.9", "quorvane-server 1500"});  // another machine
  router.AddForwarding({1500, me, "quorvane-server 1500"});              // left by this one
  Client client(net.client(), QuickSettings());
  ASSERT_TRUE(client.ok());
  const std::string mapped = MappedRow(kRouter, kPort, Protocol::kUpnp, Ip("203.0.113.7"), kPort);
  ASSERT_TRUE(client.WaitForRow(mapped));
  const FakeRouterRecord record = router.Record();
  const auto& actions = record.actions;
  // Exactly one deletion in total, and it is of port 1500.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "DeletePortMapping 1500"), 1);
  EXPECT_EQ(
      std::count_if(actions.begin(), actions.end(),
                    [](const std::string& a) { return a.rfind("DeletePortMapping", 0) == 0; }),
      1);
  std::vector<std::uint16_t> ports;
  for (const auto& f : record.table) ports.push_back(f.port);
  // 1500 now comes last, which shows the old entry was deleted and the new forwarding appended.
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{80, 1600, 1501, 1500}));
  // The first row reports that one old forwarding was removed.
  EXPECT_EQ(client.Rows().front(), StaleRow(kRouter, kPort, 1));
  ASSERT_TRUE(client.Stop());
}

TEST(PortMapper, AnExternalAddressThatIsNotPublicIsSaidPlainly) {
  RouterNamespaces net;
  ASSERT_TRUE(net.ok()) << net.error();
  const struct Case {
    const char* name;
    Udp udp;
    bool upnp;
    const char* external;
    int removals;  // a forwarding made before the address was known is removed
  } cases[] = {
      {"UPnP, carrier-grade NAT", Udp::kSilent, true, "100.64.12.34", 0},
      {"NAT-PMP, a second router", Udp::kNatPmpOnly, false, "10.0.0.1", 1},
      {"PCP, a second router", Udp::kPcp, false, "192.168.1.1", 1},
  };
  // For each external address outside the public range, the mapper must end with no forwarding
  // left on the router.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouterBehaviour behaviour;
    behaviour.udp = c.udp;
    behaviour.upnp = c.upnp;
    behaviour.external = c.external;
    FakeRouter router(net.router(), RouterNamespaces::kRouterAddress, behaviour);
    ASSERT_TRUE(router.ok());
    Client client(net.client(), QuickSettings());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.WaitForRow(NotPublicRow(c.external)))
        << ::testing::PrintToString(client.Rows());
    ASSERT_TRUE(client.Stop());
    // The not-public row is the only one; Stop adds nothing after it.
    EXPECT_EQ(client.Rows().size(), 1u) << ::testing::PrintToString(client.Rows());
    const FakeRouterRecord record = router.Record();
    EXPECT_EQ(record.removals, c.removals);
    EXPECT_TRUE(record.table.empty());
  }
}

// Runs a shell command; true when it exits with 0.
bool Shell(const std::string& command) {
  // std::system returns the shell's status; 0 means the command exited with 0.
  return std::system(command.c_str()) == 0;
}

// Debian's miniupnpd in the router namespace, in the foreground, with the
// nftables table and chains it writes its forwardings into (made by hand:
// the package's script for them does not work); ended (SIGTERM, then
// waited for) by the destructor. natpmp: it answers NAT-PMP and PCP too.
class Miniupnpd {
 public:
  // The file names carry this process's id, so runs that share TempDir do not clash. If the
  // nftables rules cannot be loaded, the constructor returns with pid_ at 0 and ok() is false.
  Miniupnpd(const RouterNamespaces& net, bool natpmp) : net_(net) {
    const std::string base = ::testing::TempDir() + "qv-map-" + std::to_string(::getpid());
    const std::string conf = base + "-miniupnpd.conf";
    // The allow line limits forwardings to the client subnet and to ports 1024 to 65535; every
    // other request falls to the final deny.
    std::ofstream(conf) << "ext_ifname=" << net.router_wan()
                        << "\nlistening_ip=" << net.router_lan()
                        << "\nhttp_port=0\nenable_natpmp=" << (natpmp ? "yes" : "no")
                        << "\nenable_upnp=yes\nsecure_mode=yes\n"
                           "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                           "upnp_table_name=filter\nupnp_nat_table_name=filter\n"
                           "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
                           "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                           "allow 1024-65535 192.168.77.0/24 1024-65535\n"
                           "deny 0-65535 0.0.0.0/0 0-65535\n";
    const std::string rules = base + "-miniupnpd.nft";
    // The table and chain names here must match the upnp_* names in the config above, or miniupnpd
    // has nowhere to write its rules.
    std::ofstream(rules)
        << "table inet filter {\n  chain miniupnpd { }\n"
           "  chain prerouting_miniupnpd { type nat hook prerouting priority dstnat; }\n"
           "  chain postrouting_miniupnpd { type nat hook postrouting priority srcnat; }\n"
           "}\n";
    if (!Shell("ip netns exec " + net.router() + " nft -f " + rules)) return;
    const std::string pid_file = base + "-miniupnpd.pid";
    std::vector<std::string> args = {"ip", "netns", "exec", net.router(), "miniupnpd",
                                     "-f", conf,    "-d",   "-P",         pid_file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon's stdout and stderr go to /dev/null so its output does not mix with the test log.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp finds ip on PATH. If spawning fails, pid_ is set to 0 and ok() reports false.
    if (posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Miniupnpd() {
    // When spawning failed there is no process to signal or wait for.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool ok() const { return pid_ > 0; }
  // Whether the router's NAT rules send TCP port 1500 to the client.
  bool Forwards() const {
    // Greps the prerouting chain for a rule with destination port 1500 that names the client's
    // address.
    return Shell("ip netns exec " + net_.router() +
                 " nft list chain inet filter prerouting_miniupnpd | grep -q 'dport 1500 .*" +
                 RouterNamespaces::kClientAddress + "'");
  }

 private:
  // A reference, so the RouterNamespaces object must outlive this one.
  const RouterNamespaces& net_;
  pid_t pid_ = 0;
};

TEST(PortMapper, MiniupnpdForwardsAndRemoves) {
  // A WAN address miniupnpd takes as public (inside the namespace; nothing
  // leaves the machine).
  const std::uint32_t wan = Ip("93.184.0.1");
  const struct Case {
    const char* name;
    bool natpmp;                     // else UPnP alone
    std::vector<Protocol> accepted;  // the protocols the row may name
    bool stale;                      // a forwarding an earlier run left, made with upnpc
  } cases[] = {
      {"PCP or NAT-PMP first", true, {Protocol::kPcp, Protocol::kNatPmp}, false},
      {"UPnP, after an old forwarding", false, {Protocol::kUpnp}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case makes its own namespaces and daemon, so a stale forwarding from one case cannot
    // reach the next.
    RouterNamespaces net("93.184.0.1/24");
    ASSERT_TRUE(net.ok()) << net.error();
    Miniupnpd daemon(net, c.natpmp);
    ASSERT_TRUE(daemon.ok()) << "miniupnpd (package miniupnpd-nftables) did not start";
    if (c.stale) {
      // This is retried until upnpc succeeds and the rule appears, because the daemon may not be
      // listening yet right after it is spawned.
      ASSERT_TRUE(WaitUntil(
          [&] {
            return Shell("ip netns exec " + net.client() +
                         " upnpc -e 'quorvane-server 1500' -a 192.168.77.2 1500 1500 TCP 0 "
                         ">/dev/null 2>&1") &&
                   daemon.Forwards();
          },
          kTimeout))
          << "upnpc could not add the old forwarding";
    }
    MappingSettings settings = QuickSettings();
    settings.answer_wait = 100ms;  // a real daemon on a loaded machine
    Client client(net.client(), settings);
    ASSERT_TRUE(client.ok());
    // Overwritten by the matcher with the protocol the row names, so the removal row below can be
    // expected for that same protocol.
    Protocol used = Protocol::kUpnp;
    ASSERT_TRUE(client.WaitForRow([&](const std::string& row) {
      for (const Protocol p : c.accepted) {
        if (row == MappedRow(kRouter, kPort, p, wan, kPort)) {
          used = p;
          return true;
        }
      }
      return false;
    })) << ::testing::PrintToString(client.Rows());
    EXPECT_TRUE(daemon.Forwards());
    if (c.stale) {
      EXPECT_EQ(client.Rows().front(), StaleRow(kRouter, kPort, 1));
    }
    ASSERT_TRUE(client.Stop());
    // The last row must be the removal, made with the same protocol that made the forwarding, and
    // afterwards the rule must be gone.
    EXPECT_EQ(client.Rows().back(), RemovedRow(kRouter, kPort, used, true));
    EXPECT_FALSE(daemon.Forwards());
  }
}

TEST(PortMapper, MiniupnpdWithAPrivateWanAddressMeansCarrierGradeNat) {
  // miniupnpd refuses to forward from a WAN address that is not public and
  // then answers as a router behind carrier-grade NAT does.
  RouterNamespaces net("100.64.12.34/10");
  ASSERT_TRUE(net.ok()) << net.error();
  Miniupnpd daemon(net, true);
  ASSERT_TRUE(daemon.ok()) << "miniupnpd (package miniupnpd-nftables) did not start";
  MappingSettings settings = QuickSettings();
  settings.answer_wait = 100ms;  // a real daemon on a loaded machine
  Client client(net.client(), settings);
  ASSERT_TRUE(client.ok());
  // Either row is accepted, because the answer may or may not include the WAN address.
  ASSERT_TRUE(client.WaitForRow([](const std::string& row) {
    return row == NotPublicRow("") || row == NotPublicRow("100.64.12.34");
  })) << ::testing::PrintToString(client.Rows());
  ASSERT_TRUE(client.Stop());
}

}  // namespace
}  // namespace quorvane::test

#endif
