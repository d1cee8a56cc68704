// Players behind a tunnel: the console server with --proxy-from trusts
// 127.0.0.1 to put a PROXY header in front of each connection. The tests
// send version 1 and version 2 headers themselves, and once run HAProxy
// (send-proxy-v2) in front of the server. Clients that are not the tunnel
// connect from other loopback addresses (127.0.0.2, ...). POSIX only.

#ifndef _WIN32

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "server_process.hpp"
#include "support.hpp"

namespace quorvane::test {
namespace {

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// What a tunnel sends first for a player at address:port.
Bytes V1Header(const std::string& address, int port) {
  return Text("PROXY TCP4 " + address + " 127.0.0.1 " + std::to_string(port) + " 1500\r\n");
}

Bytes V2Header(const std::string& address, int port) {
  Bytes b = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51,
             0x55, 0x49, 0x54, 0x0A, 0x21, 0x11, 0x00, 12};
  const auto a = asio::ip::make_address_v4(address).to_bytes();
  b.insert(b.end(), a.begin(), a.end());
  b.insert(b.end(), {127, 0, 0, 1});
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port & 0xFF));
  b.insert(b.end(), {0x05, 0xDC});
  return b;
}

using HeaderMaker = Bytes (*)(const std::string&, int);

// A client of the tunnel: connects from 127.0.0.1 and sends the header
// naming address.
std::unique_ptr<Client> ThroughTunnel(const ServerProcess& server, HeaderMaker header,
                                      const std::string& address) {
  auto client = std::make_unique<Client>(server.port(), 0, "127.0.0.1");
  client->Write(header(address, 40000));
  return client;
}

// The player rows of the page's /api/state that hold text.
bool PageShows(std::uint16_t page, const std::string& text) {
  return HttpBody(page, "GET", "/api/state").find(text) != std::string::npos;
}

ServerProcess::Options TunnelServer(std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--users", "8", "--proxy-from", "127.0.0.1"};
  args.insert(args.end(), more.begin(), more.end());
  return {.args = args, .status_page = true};
}

// Each header version: the player's address from the header is the one the
// login row, the page, the per-address cap and bans use; a direct
// connection from an untrusted address registers as before.
TEST(Tunnels, TheHeaderGivesTheAddressEverythingUses) {
  const struct {
    const char* name;
    HeaderMaker header;
  } cases[] = {{"v1", V1Header}, {"v2", V2Header}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(TunnelServer({"--max-registering-per-address", "1"}));
    ASSERT_TRUE(server.up());
    const std::uint16_t page = server.status_port();

    auto ann = ThroughTunnel(server, c.header, "198.51.100.7");
    ASSERT_EQ(ann->Register("Ann"), 1);
    EXPECT_TRUE(
        server.WaitForOutput("Ann logged in as User 1 from 198.51.100.7 through 127.0.0.1", 5s))
        << server.Output();
    EXPECT_TRUE(WaitUntil([&] { return PageShows(page, "198.51.100.7"); }, 5s));

    // The cap on registrations in progress counts real addresses, not the
    // tunnel's: one exchange from 198.51.100.8 waits, another address
    // registers, a second one from 198.51.100.8 is refused.
    auto waiting = ThroughTunnel(server, c.header, "198.51.100.8");
    ASSERT_EQ(waiting->Read(1).size(), 1u);  // its slot byte: the exchange runs
    auto bob = ThroughTunnel(server, c.header, "198.51.100.9");
    EXPECT_EQ(bob->Register("Bob"), 3);
    auto second = ThroughTunnel(server, c.header, "198.51.100.8");
    Bytes rest;
    EXPECT_TRUE(second->WaitClosed(3s, &rest));
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(server.WaitForOutput(
        "Connection from 198.51.100.8 refused: 1 registrations from that address", 3s));
    // The waiting exchange completes (its slot stays taken, whatever the time).
    waiting->Write(VersionBytes(0x3DCCCCCD));
    EXPECT_EQ(waiting->Read(5).size(), 5u);
    waiting->Write(NameBytes("Wes"));
    EXPECT_TRUE(server.WaitForOutput("Wes logged in as User 2 from 198.51.100.8", 5s));

    // A ban on the real address refuses that player through the tunnel,
    // and no one else behind it.
    ASSERT_TRUE(server.Send("ban 198.51.100.7 5"));
    EXPECT_TRUE(ann->WaitClosed());
    auto again = ThroughTunnel(server, c.header, "198.51.100.7");
    rest.clear();
    EXPECT_TRUE(again->WaitClosed(3s, &rest));
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(server.WaitForOutput("Connection from 198.51.100.7 refused: banned", 3s));
    auto carl = ThroughTunnel(server, c.header, "198.51.100.10");
    EXPECT_EQ(carl->Register("Carl"), 1);

    // Not through the tunnel: no header expected, the row as ever.
    Client direct(server.port(), 0, "127.0.0.2");
    EXPECT_EQ(direct.Register("Dora"), 4);
    EXPECT_TRUE(server.WaitForOutput("Dora logged in as User 4\n", 5s)) << server.Output();
  }
}

// What is refused, each with its row, closed with nothing sent (a header
// from an untrusted address may find the slot byte sent already: nothing
// more).
TEST(Tunnels, RefusesMissingBadAndUntrustedHeaders) {
  const struct {
    const char* name;
    const char* from;
    Bytes sent;
    const char* row;
  } cases[] = {
      {"silent tunnel connection",
       "127.0.0.1",
       {},
       "Connection from 127.0.0.1 refused: it comes through a tunnel (--proxy-from) and sent no "
       "PROXY header within 300 ms."},
      {"no header from the tunnel", "127.0.0.1", Text("GET / HTTP/1.1\r\n\r\n"),
       "sent no valid PROXY header: no PROXY signature."},
      {"a game client's version from the tunnel", "127.0.0.1", VersionBytes(0x3DCCCCCD),
       "sent no valid PROXY header: no PROXY signature."},
      {"IPv6 source", "127.0.0.1", Text("PROXY TCP6 2001:db8::7 2001:db8::1 40000 1500\r\n"),
       "sent no valid PROXY header: an IPv6 source."},
      {"v1 from an untrusted address", "127.0.0.2", V1Header("198.51.100.7", 1),
       "Connection from 127.0.0.2 refused: it sent a PROXY header, but its address is not in "
       "--proxy-from."},
      {"v2 from an untrusted address", "127.0.0.3", V2Header("198.51.100.7", 1),
       "Connection from 127.0.0.3 refused: it sent a PROXY header, but its address is not in "
       "--proxy-from."},
  };
  ServerProcess server(TunnelServer({"--proxy-header-time", "300"}));
  ASSERT_TRUE(server.up());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port(), 0, c.from);
    if (!c.sent.empty()) client.Write(c.sent);
    Bytes rest;
    EXPECT_TRUE(client.WaitClosed(3s, &rest));
    const bool trusted = std::string(c.from) == "127.0.0.1";
    EXPECT_LE(rest.size(), trusted ? 0u : 1u);
    EXPECT_TRUE(server.WaitForOutput(c.row, 3s)) << server.Output();
  }
  // Nobody took a slot for good, and no registration row was written.
  Client after(server.port(), 0, "127.0.0.4");
  EXPECT_EQ(after.Register("After"), 1);
  EXPECT_TRUE(server.WaitForOutput("After logged in as User 1", 3s));
  EXPECT_EQ(server.Output().find("Registering User"), std::string::npos) << server.Output();
  EXPECT_EQ(server.Output().find("kicked"), std::string::npos) << server.Output();
  const std::string metrics = HttpBody(server.status_port(), "GET", "/metrics");
  EXPECT_NE(metrics.find("reason=\"proxy_refused\"} 6"), std::string::npos) << metrics;
}

// Stopping the server closes a tunnel's connection that is still waiting
// for its header at once, not when the header time runs out.
TEST(Tunnels, StopClosesAConnectionWaitingForItsHeader) {
  ServerProcess server(TunnelServer({"--proxy-header-time", "60000"}));
  ASSERT_TRUE(server.up());
  Client waiting(server.port(), 0, "127.0.0.1");
  const auto registering = [&server](int n) {
    return HttpBody(server.status_port(), "GET", "/metrics")
               .find("quorvane_connections{state=\"registering\"} " + std::to_string(n)) !=
           std::string::npos;
  };
  ASSERT_TRUE(WaitUntil([&] { return registering(1); }, 5s));
  ASSERT_TRUE(server.Send("stop"));
  ASSERT_TRUE(server.WaitForOutput("  Server closed.\n", 5s)) << server.Output();
  Bytes rest;
  EXPECT_TRUE(waiting.WaitClosed(5s, &rest));
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(registering(0));
}

// Debian's haproxy in the foreground, in front of 127.0.0.1:backend with
// send-proxy-v2, listening on 127.0.0.1:port(); stopped at the end. Its
// start is seen in /proc/net/tcp, without a connection through it.
class Haproxy {
 public:
  Haproxy(const std::string& dir, std::uint16_t backend) : port_(FreeLoopbackPort()) {
    const std::string config = dir + "/haproxy.cfg";
    std::ofstream(config) << "global\n  maxconn 64\n"
                          << "defaults\n  mode tcp\n  timeout connect 5s\n"
                          << "  timeout client 30s\n  timeout server 30s\n"
                          << "frontend game\n  bind 127.0.0.1:" << port_ << "\n"
                          << "  default_backend quorvane\n"
                          << "backend quorvane\n  server q 127.0.0.1:" << backend
                          << " send-proxy-v2\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string log = dir + "/haproxy.log";
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      ::execlp("haproxy", "haproxy", "-db", "-f", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    up_ = pid_ > 0 && WaitUntil([this] { return Listening(port_) || Ended(); }, 10s) && !Ended();
  }
  ~Haproxy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!WaitUntil([this] { return Ended(); }, 5s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Haproxy(const Haproxy&) = delete;
  Haproxy& operator=(const Haproxy&) = delete;

  bool up() const { return up_; }
  std::uint16_t port() const { return port_; }

 private:
  bool Ended() {
    if (ended_) return true;
    ended_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return ended_;
  }

  std::uint16_t port_;
  pid_t pid_ = -1;
  bool up_ = false;
  bool ended_ = false;
};

// HAProxy in front: the player's own address (the client's source,
// 127.0.0.3) reaches the login row and the page, and a ban on it refuses
// that player through HAProxy.
TEST(Tunnels, HaproxyInFrontKeepsThePlayersAddress) {
  ServerProcess server(TunnelServer());
  ASSERT_TRUE(server.up());
  Haproxy haproxy(server.dir(), server.port());
  ASSERT_TRUE(haproxy.up()) << ReadWholeFile(server.dir() + "/haproxy.log");

  Client eve(haproxy.port(), 0, "127.0.0.3");
  ASSERT_EQ(eve.Register("Eve"), 1);
  EXPECT_TRUE(server.WaitForOutput("Eve logged in as User 1 from 127.0.0.3 through 127.0.0.1", 5s))
      << server.Output();
  EXPECT_TRUE(WaitUntil([&] { return PageShows(server.status_port(), "127.0.0.3"); }, 5s));

  ASSERT_TRUE(server.Send("ban 1 5"));
  EXPECT_TRUE(eve.WaitClosed());
  Client again(haproxy.port(), 0, "127.0.0.3");
  Bytes rest;
  EXPECT_TRUE(again.WaitClosed(5s, &rest));
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(server.WaitForOutput("Connection from 127.0.0.3 refused: banned", 3s));
  Client fay(haproxy.port(), 0, "127.0.0.4");
  EXPECT_EQ(fay.Register("Fay"), 1);
}

}  // namespace
}  // namespace quorvane::test

#endif  // _WIN32
