// Command-line parsing, --help text and --free-port for the load generator.
#include "options.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string>

#include "base.hpp"
#include "server/ipv4_text.hpp"

namespace loadgen {
namespace {

// Prints the option summary to stderr. parse_options calls it and then returns 2 in three cases:
// an option lacks its value, an option is unknown, or no server port was given.
void usage() {
  std::fputs(
      "usage: quorvane-loadgen [options]\n"
      "  --port N --pid N              relay server under test\n"
      "  --stall-port N --stall-pid N  relay server with a small --output-limit (stall run)\n"
      "  --budget-port N --budget-pid N\n"
      "                                relay server with the default send budget (blaster run)\n"
      "  --budget N                    its send budget, messages/s (default 1000, the server's)\n"
      "  --budget-log FILE             that server's log, for the lines on the blaster\n"
      "  --redis-port N --redis-pid N  redis-server for the comparison\n"
      "  --nats-port N --nats-pid N    nats-server for the comparison\n"
      "  --host ADDR                   default 127.0.0.1\n"
      "  --scenarios LIST              letters: a players, b saturation, c range, d stall,\n"
      "                                e blaster, m memory (default mabcde)\n"
      "  --players LIST                player counts for a, default 16,64,128,254\n"
      "  --shapes LIST                 load shapes for a: even, random, burst (default all)\n"
      "  --seed N                      seed of the random phases (default: from the clock)\n"
      "  --tsv FILE                    append one tab-separated line of figures per run\n"
      "  --relay-label TEXT            the relay's name in those lines (default relay)\n"
      "  --warmup-ms N --run-ms N --stall-run-ms N --stall-wait-ms N --window N\n"
      "  --rounds N                    rounds of relay and peer runs for a and b, default 3\n"
      "  --stall-rcvbuf N\n"
      "  --free-port                   print a free loopback TCP port and exit\n",
      stderr);
}

// Binds a loopback socket to port 0 so the kernel picks a free port, reads the port back with
// getsockname and prints it alone on stdout. The socket is closed before returning, so the port
// was free when printed but is not held afterwards.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("bind");
  std::printf("%u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
  close(fd);
  return 0;
}

// Splits v at commas and matches each name against every shape through shape_name. An unknown name
// fails the whole list, including the empty name between two adjacent commas. An empty v gives an
// empty list and also fails. Duplicates are kept, so "even,even" yields two even entries.
bool parse_shapes(const std::string& v, std::vector<Shape>& out) {
  out.clear();
  std::istringstream in(v);
  for (std::string name; std::getline(in, name, ',');) {
    bool known = false;
    for (const Shape s : {Shape::even, Shape::random, Shape::burst})
      if (name == shape_name(s)) {
        out.push_back(s);
        known = true;
      }
    if (!known) return false;
  }
  return !out.empty();
}

}  // namespace

// Indexes by the enum's underlying value, so the names must stay in the order of Shape's
// enumerators.
const char* shape_name(Shape s) {
  constexpr std::array<const char*, 3> kNames{"even", "random", "burst"};
  return kNames[static_cast<std::size_t>(s)];
}

// Takes options as flag-value pairs. --free-port is the only flag without a value; it ends parsing
// at once and returns its status even when other flags came before it.
int parse_options(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--free-port") return free_port();
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const std::string v = argv[++i];
    // The lambdas convert v only when called, so only the branch that matches parses the value as
    // a number.
    auto port = [&] { return static_cast<std::uint16_t>(std::stoul(v)); };
    auto pid = [&] { return static_cast<pid_t>(std::stol(v)); };
    if (a == "--port")
      opt.relay.port = port();
    else if (a == "--pid")
      opt.relay.pid = pid();
    else if (a == "--stall-port")
      opt.stall.port = port();
    else if (a == "--stall-pid")
      opt.stall.pid = pid();
    else if (a == "--budget-port")
      opt.budget.port = port();
    else if (a == "--budget-pid")
      opt.budget.pid = pid();
    else if (a == "--budget")
      opt.budget_rate = std::stod(v);
    else if (a == "--budget-log")
      opt.budget_log = v;
    else if (a == "--redis-port")
      opt.redis.port = port();
    else if (a == "--redis-pid")
      opt.redis.pid = pid();
    else if (a == "--nats-port")
      opt.nats.port = port();
    else if (a == "--nats-pid")
      opt.nats.pid = pid();
    else if (a == "--tsv")
      opt.tsv = v;
    else if (a == "--relay-label")
      opt.relay_label = v;
    else if (a == "--seed")
      opt.seed = std::stoull(v);
    else if (a == "--shapes") {
      if (!parse_shapes(v, opt.shapes)) {
        std::fputs("loadgen: --shapes takes a list of even, random and burst\n", stderr);
        return 2;
      }
    } else if (a == "--host") {
      // An address that cannot be read is refused, never sent to as 0.0.0.0.
      const auto address = quorvane::ParseIPv4(v);
      if (!address) {
        std::fputs("loadgen: --host needs an IPv4 address\n", stderr);
        return 2;
      }
      // Stores the address as AddressText renders it, not the text as given on the command line.
      opt.host = quorvane::AddressText(*address);
    } else if (a == "--scenarios")
      opt.scenarios = v;
    else if (a == "--warmup-ms")
      opt.warmup_ms = std::stoi(v);
    else if (a == "--run-ms")
      opt.run_ms = std::stoi(v);
    else if (a == "--stall-run-ms")
      opt.stall_run_ms = std::stoi(v);
    else if (a == "--stall-wait-ms")
      opt.stall_wait_ms = std::stoi(v);
    else if (a == "--window")
      opt.window = std::stoi(v);
    else if (a == "--rounds")
      opt.rounds = std::stoi(v);
    else if (a == "--stall-rcvbuf")
      opt.stall_rcvbuf = std::stoi(v);
    else if (a == "--players") {
      // A --players list replaces the defaults rather than adding to them.
      opt.player_counts.clear();
      std::istringstream in(v);
      for (std::string n; std::getline(in, n, ',');) opt.player_counts.push_back(std::stoi(n));
    } else {
      usage();
      return 2;
    }
  }
  // The checks run after every flag is read, so they see the final values whatever the flag order.
  // Player counts outside 2 to 254 are refused.
  for (const int n : opt.player_counts)
    if (n < 2 || n > 254) {
      std::fputs("loadgen: player counts run from 2 to 254\n", stderr);
      return 2;
    }
  if (opt.rounds < 1) {
    std::fputs("loadgen: --rounds must be at least 1\n", stderr);
    return 2;
  }
  if (opt.budget_rate <= 0) {
    std::fputs("loadgen: --budget must be above 0\n", stderr);
    return 2;
  }
  // At least one of the five servers needs a port; with none, the usage text is printed.
  if (opt.relay.port == 0 && opt.stall.port == 0 && opt.budget.port == 0 && opt.redis.port == 0 &&
      opt.nats.port == 0) {
    usage();
    return 2;
  }
  // A seed of 0 counts as not given, including an explicit --seed 0. One is then drawn from the
  // clock xor the pid, and the modulo keeps it below 10^9.
  if (opt.seed == 0) opt.seed = (now_ns() ^ static_cast<std::uint64_t>(getpid())) % 1'000'000'000;
  return -1;
}

}  // namespace loadgen
