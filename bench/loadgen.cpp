// quorvane-loadgen: one-process, one-thread epoll load generator for the relay
// server, with a Redis pub/sub peer measured in the same run.
//
// Every bot registers like a game client (slot, version 0.1, capacity, name)
// and then exchanges probe messages (see probe.hpp). Receivers check every
// delivery for loss, gaps, reordering and corruption and record send-to-arrival
// latency. The results are printed as a Markdown block on stdout; progress goes
// to stderr. Loopback only; every phase is bounded in time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "latency_histogram.hpp"
#include "probe.hpp"

namespace loadgen {
namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u64 kMs = 1'000'000;
constexpr u64 kSec = 1'000'000'000;
// The event loop never sleeps longer than this, so that a longer gap in its own
// timeline shows that it was held up: a stall of the generator.
constexpr u64 kMaxSleep = 1 * kMs;
constexpr u64 kStallMin = 1 * kMs;

u64 now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u64>(ts.tv_sec) * kSec + static_cast<u64>(ts.tv_nsec);
}

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "loadgen: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

// ---------------------------------------------------------------- options

struct Endpoint {
  bool redis = false;
  std::uint16_t port = 0;
  pid_t pid = 0;  // 0: no CPU or memory figures
};

struct Options {
  std::string host = "127.0.0.1";
  Endpoint relay{false, 0, 0};
  Endpoint stall{false, 0, 0};   // relay with a small output limit, for the stalled player
  Endpoint budget{false, 0, 0};  // relay with the default send budget, for the blaster
  Endpoint redis{true, 0, 0};
  double budget_rate = 1000;  // that relay's send budget, messages/s (the server's default)
  std::string budget_log;     // that relay's log, where it names the clients it slows down
  int warmup_ms = 1000;
  int run_ms = 3000;
  int stall_run_ms = 4000;
  int stall_wait_ms = 10000;
  int window = 512;
  int rounds = 3;  // players and saturation: relay and Redis runs each
  int stall_rcvbuf = 4096;
  std::string scenarios = "mabcde";
  std::vector<int> player_counts{16, 64, 128, 254};
};

// ---------------------------------------------------------------- /proc

// utime + stime of a process, in seconds; nullopt when unreadable.
std::optional<double> process_cpu_s(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string f;
  u64 utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {  // field 3 is the state letter
    if (i == 14) utime = std::stoull(f);
    if (i == 15) {
      stime = std::stoull(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmRSS of a process in KiB; -1 when unreadable.
long resident_kib(pid_t pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Time this thread has spent runnable but waiting for a CPU (run_delay), in ns.
// It grows while another process holds the core, and also when the thread was
// woken onto a virtual CPU that the host had stopped.
u64 run_queue_wait_ns() {
  static const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  std::array<char, 128> b{};
  if (fd < 0 || pread(fd, b.data(), b.size() - 1, 0) <= 0) return 0;
  unsigned long long run = 0, wait = 0;
  if (std::sscanf(b.data(), "%llu %llu", &run, &wait) != 2) return 0;
  return wait;
}

double self_cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// ---------------------------------------------------------------- sockets

// Moves all n bytes with op (one recv or send call), retrying on EINTR.
template <class Byte, class Op>
bool transfer_all(Byte* b, std::size_t n, Op op) {
  while (n > 0) {
    const ssize_t r = op(b, n);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool read_exact(int fd, void* p, std::size_t n) {
  return transfer_all(static_cast<u8*>(p), n,
                      [fd](u8* b, std::size_t k) { return recv(fd, b, k, 0); });
}

bool write_all(int fd, const void* p, std::size_t n) {
  return transfer_all(static_cast<const u8*>(p), n,
                      [fd](const u8* b, std::size_t k) { return send(fd, b, k, MSG_NOSIGNAL); });
}

// Blocking connect with 3 s send/receive time-outs; -1 on failure. A buffer size of 0 leaves
// that buffer to the kernel, which grows it with the traffic.
int tcp_connect(const std::string& host, std::uint16_t port, int rcvbuf, int sndbuf = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  // A receive buffer has to be set before connect to shape the advertised window.
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (sndbuf > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

constexpr int kServerFull = -2;

// Runs the registration exchange; returns the socket (non-blocking) and the slot,
// kServerFull when the server answered with the full marker, -1 on failure.
int register_player(const std::string& host, std::uint16_t port, int rcvbuf, int sndbuf,
                    const std::string& player_name, unsigned& slot) {
  const int fd = tcp_connect(host, port, rcvbuf, sndbuf);
  if (fd < 0) return -1;
  u8 s = 0;
  std::array<u8, 5> capacity{};
  std::array<char, 21> name{};
  std::snprintf(name.data(), name.size(), "%s", player_name.c_str());
  const std::array<u8, 4> version{0xCD, 0xCC, 0xCC, 0x3D};  // 0.1f
  if (!read_exact(fd, &s, 1)) {
    close(fd);
    return -1;
  }
  if (s == 255) {
    close(fd);
    return kServerFull;
  }
  if (!write_all(fd, version.data(), version.size()) ||
      !read_exact(fd, capacity.data(), capacity.size()) ||
      !write_all(fd, name.data(), name.size())) {
    close(fd);
    return -1;
  }
  slot = s;
  set_nonblocking(fd);
  return fd;
}

// ---------------------------------------------------------------- Redis framing

// One channel, "q": a short name keeps Redis's per-message framing small.
constexpr std::string_view kSubscribe = "*2\r\n$9\r\nSUBSCRIBE\r\n$1\r\nq\r\n";
constexpr std::string_view kSubscribed = "*3\r\n$9\r\nsubscribe\r\n$1\r\nq\r\n:1\r\n";
constexpr std::string_view kPublishHead = "*3\r\n$7\r\nPUBLISH\r\n$1\r\nq\r\n$";
constexpr std::string_view kMessageHead = "*3\r\n$7\r\nmessage\r\n$1\r\nq\r\n$";

int redis_subscriber(const std::string& host, std::uint16_t port) {
  const int fd = tcp_connect(host, port, 0);
  if (fd < 0) return -1;
  std::array<char, kSubscribed.size()> reply{};
  if (!write_all(fd, kSubscribe.data(), kSubscribe.size()) ||
      !read_exact(fd, reply.data(), reply.size()) ||
      std::string_view(reply.data(), reply.size()) != kSubscribed) {
    close(fd);
    return -1;
  }
  set_nonblocking(fd);
  return fd;
}

// ---------------------------------------------------------------- scenario

struct Scenario {
  std::string label;
  int players = 16;  // reading players, the senders among them
  int senders = 16;  // players [0, senders) send
  bool closed_loop = false;
  u8 kind = 0;                // probe kind
  int rate_hz = 30;           // per sender, ticked scenarios
  int position_every = 5;     // every n-th message of a sender is a position (0: none)
  int window = 512;           // closed loop: probes in flight per sender
  int stall_wait_ms = 10000;  // after the measured interval, how long to wait for the drop
  int groups = 0;             // > 0: players spread over groups out of range of each other
  bool stalled = false;       // one more player, who stops reading when measuring starts
  int stall_rcvbuf = 4096;
  bool blaster = false;  // one more client, who sends as fast as its socket takes it
  double budget = 0;     // the server's send budget, messages/s (0: unknown); bounds the drain
  int warmup_ms = 1000;
  int run_ms = 3000;
};

// The blaster's messages as the players received them.
struct BlastFigures {
  u64 sent = 0, sent_in_window = 0;  // messages written, all and inside the measured interval
  u64 expected = 0, received = 0;    // deliveries to the players
  u64 gaps = 0, reorders = 0, corrupt = 0;
  // Per player: deliveries in all, before the measured interval and inside it.
  std::vector<u64> got, before, during;
  LatencyHistogram latency;  // send call to arrival, inside the measured interval
  u64 backlog = 0;           // largest number a player still lacked when the blaster stopped
  double drain_s = 0, drain_limit_s = 0;  // how long the backlog took to arrive, and the bound

  u64 lost() const { return expected > received ? expected - received : 0; }
  u64 faults() const { return lost() + gaps + reorders + corrupt; }
};

struct Result {
  std::string label;
  bool ok = false;
  std::string error = "not run";
  double seconds = 0;
  u64 window_probes = 0, window_positions = 0;  // deliveries inside the measured interval
  LatencyHistogram latency;
  LatencyHistogram steady;  // probes whose flight overlapped no stall of the generator
  u64 expected = 0, received = 0, pos_expected = 0, pos_received = 0;
  u64 gaps = 0, reorders = 0, corrupt = 0, misrouted = 0, unexpected = 0;
  u64 lost_players = 0;
  double server_cpu = -1, own_cpu = 0;
  long server_rss_kib = -1, idle_rss_kib = -1;
  double late_ms = 0;  // largest delay of a scheduled send in the measured interval
  double in_range = 0;
  u64 stalls = 0;  // stalls of the generator inside the measured interval
  double stalled_ms = 0, longest_stall_ms = 0;
  u64 queued_stalls = 0;  // stalls mostly spent runnable, waiting for a CPU
  double queued_ms = 0;
  double stall_drop_s = -1;
  bool stall_closed = false;
  BlastFigures blast;

  double deliveries_per_s() const {
    return seconds > 0 ? static_cast<double>(window_probes + window_positions) / seconds : 0;
  }
  u64 lost() const {
    return (expected > received ? expected - received : 0) +
           (pos_expected > pos_received ? pos_expected - pos_received : 0);
  }
  u64 faults() const { return lost() + gaps + reorders + corrupt + misrouted + unexpected; }
};

// game: relay connection, parsed; subscriber: Redis subscription, parsed;
// publisher: Redis replies, discarded; sink: read and discarded (the stalled player).
enum class Role : u8 { game, subscriber, publisher, sink };

struct Conn {
  int fd = -1;
  int player = -1;
  Role role = Role::game;
  bool closed = false;
  bool desync = false;  // stream no longer parseable; the rest is discarded
  bool polling_out = false;
  bool dirty = false;
  std::vector<u8> out;
  std::size_t out_off = 0;
  std::array<u8, 160> carry{};
  std::size_t carry_len = 0;
};

struct Player {
  unsigned slot = 0;
  u8 id = 0;
  int send_conn = -1;
  int recv_conn = -1;
  u32 next_seq = 0;
  u32 completed = 0;  // closed loop: probes delivered to every recipient
  u64 messages = 0;
  u64 recipients = 0;
  int group = 0;
  std::array<float, 3> pos{};
  std::vector<std::uint16_t> ring;  // closed loop: deliveries per probe in flight
};

class Run {
 public:
  Run(const Options& opt, const Endpoint& target, const Scenario& scenario)
      : opt_(opt), target_(target), scenario_(scenario), rbuf_(128 * 1024) {
    result_.label = scenario.label;
    sender_of_.fill(-1);
  }

  ~Run() {
    // A blaster whose backlog has not all arrived is reset, so that the server throws the
    // rest away instead of relaying it to the players of the next run.
    if (blaster_conn_ >= 0) {
      const int fd = conns_[static_cast<std::size_t>(blaster_conn_)].fd;
      const linger reset{1, 0};
      if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    for (auto& c : conns_)
      if (c.fd >= 0) close(c.fd);
    if (ep_ >= 0) close(ep_);
  }

  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  Result execute();

 private:
  bool connect_players();
  int add_conn(int fd, int player, Role role, bool poll);
  template <class Done>
  void pump(u64 until, bool sending, Done done);
  u64 send_due(u64 now);
  void refill(u64 now);
  void queue(Player& p, u64 now);
  void queue_position(Player& p);
  void blast(u64 now);
  bool blaster_writable() const;
  u64 blast_backlog() const;
  void append(Conn& c, const u8* msg, std::size_t len);
  void flush(Conn& c);
  void flush_dirty();
  void on_readable(Conn& c);
  std::size_t parse_game(Conn& c, const u8* buf, std::size_t have, u64 t);
  std::size_t parse_redis(Conn& c, const u8* buf, std::size_t have, u64 t);
  void deliver(Conn& c, const u8* p, std::size_t len, u64 t);
  void on_probe(Conn& c, const u8* p, std::size_t len, u64 t);
  void on_blast(Conn& c, const u8* p, std::size_t len, u64 t);
  void lose(Conn& c);
  void set_out_polling(Conn& c, bool on);
  bool check_stalled_closed();

  bool in_window(u64 t) const { return t >= measure_start_ && t < measure_end_; }
  void observe(u64 now, u64 allowed);
  bool overlaps_stall(u64 from, u64 to) const;

  struct Stall {
    u64 from, to;  // since epoch_
  };

  const Options& opt_;
  const Endpoint& target_;
  const Scenario& scenario_;
  Result result_;
  std::vector<u8> rbuf_;
  std::vector<Conn> conns_;
  std::vector<Player> players_;
  std::vector<int> dirty_;
  std::vector<u32> expect_;  // [receiver * 256 + sender id]: next sequence number
  std::array<int, 256> sender_of_{};
  int ep_ = -1;
  int stalled_conn_ = -1;
  int blaster_conn_ = -1;
  int blaster_ = -1;   // the blaster's index in players_
  u8 stalled_id_ = 0;  // the stalled player's slot as its departure notice carries it
  u64 epoch_ = now_ns();
  u64 traffic_start_ = 0, measure_start_ = ~u64{0}, measure_end_ = ~u64{0};
  u64 send_index_ = 0;
  u64 total_rate_ = 1;
  u64 notices_ = 0, notices_expected_ = 0;
  u64 stall_drop_at_ = 0;
  u64 position_audience_ = 0;  // receivers of a kind that goes to all other players
  std::vector<Stall> stalls_;
  u64 last_seen_ = 0;
  u64 wait_mark_ = 0;  // run_queue_wait_ns() when the loop last went to sleep
};

// Called at every clock reading of the loop; `allowed` is how long the loop meant
// to sleep since the previous one. A gap longer than that by over kStallMin is a
// stall: the generator was not running, so whatever arrived meanwhile waited.
void Run::observe(u64 now, u64 allowed) {
  if (last_seen_ != 0 && now > last_seen_ + allowed + kStallMin) {
    stalls_.push_back({last_seen_ - epoch_, now - epoch_});
    const u64 wait = run_queue_wait_ns();
    const u64 gap = now - last_seen_ - allowed;
    if (in_window(now)) {
      const double length = static_cast<double>(gap) / 1e6;
      ++result_.stalls;
      result_.stalled_ms += length;
      result_.longest_stall_ms = std::max(result_.longest_stall_ms, length);
      if ((wait - wait_mark_) * 2 >= gap) {
        ++result_.queued_stalls;
        result_.queued_ms += length;
      }
    }
    wait_mark_ = wait;
  }
  last_seen_ = now;
}

bool Run::overlaps_stall(u64 from, u64 to) const {
  if (stalls_.empty() || from >= stalls_.back().to) return false;
  const auto it = std::partition_point(stalls_.begin(), stalls_.end(),
                                       [&](const Stall& p) { return p.to <= from; });
  return it != stalls_.end() && it->from < to;
}

int Run::add_conn(int fd, int player, Role role, bool poll) {
  Conn c;
  c.fd = fd;
  c.player = player;
  c.role = role;
  conns_.push_back(std::move(c));
  const int index = static_cast<int>(conns_.size() - 1);
  if (poll) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u32 = static_cast<u32>(index);
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
  }
  return index;
}

// The blaster's send buffer is fixed (the kernel doubles the figure): left to the kernel it
// grows with the traffic up to the maximum in net.ipv4.tcp_wmem, and what it holds is a
// backlog that the server, reading the blaster at its budget, works off only long after the
// run.
constexpr int kBlasterSndbuf = 16 * 1024;

// Registers the players, then the stalled player and the blaster when the scenario has them.
bool Run::connect_players() {
  const int total = scenario_.players + (scenario_.stalled ? 1 : 0) + (scenario_.blaster ? 1 : 0);
  players_.resize(static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) {
    Player& p = players_[static_cast<std::size_t>(i)];
    const bool stalled = scenario_.stalled && i == scenario_.players;
    const bool blaster = scenario_.blaster && i == total - 1;
    if (target_.redis) {
      p.slot = static_cast<unsigned>(i + 1);
      const int sub = redis_subscriber(opt_.host, target_.port);
      const int pub = tcp_connect(opt_.host, target_.port, 0);
      if (sub < 0 || pub < 0) {
        result_.error = "Redis connection " + std::to_string(i) + " failed";
        return false;
      }
      set_nonblocking(pub);
      p.recv_conn = add_conn(sub, i, Role::subscriber, true);
      p.send_conn = add_conn(pub, i, Role::publisher, true);
    } else {
      int fd = -1;
      const u64 deadline = now_ns() + 3 * kSec;
      for (;;) {  // slots of the previous run may still be being freed
        fd = register_player(opt_.host, target_.port, stalled ? scenario_.stall_rcvbuf : 0,
                             blaster ? kBlasterSndbuf : 0,
                             blaster ? "blaster" : "bot" + std::to_string(i), p.slot);
        if (fd != kServerFull || now_ns() > deadline) break;
        sleep_ms(20);
      }
      if (fd < 0) {
        result_.error = "registration of player " + std::to_string(i) +
                        (fd == kServerFull ? " refused: server full" : " failed");
        return false;
      }
      // The blaster reads what the players send (a client that stops reading would be
      // dropped) but checks none of it; the players check its messages.
      const Role role = stalled || blaster ? Role::sink : Role::game;
      p.recv_conn = p.send_conn = add_conn(fd, i, role, true);
      if (stalled) {
        stalled_conn_ = p.recv_conn;
        stalled_id_ = static_cast<u8>(p.slot);
        continue;
      }
      if (blaster) {
        blaster_conn_ = p.send_conn;
        blaster_ = i;
      }
    }
    p.id = probe::id_for_slot(p.slot);
    sender_of_[p.id] = i;
  }
  // Each relay player hears of every player that registered after it; the stalled player
  // and the blaster parse nothing.
  if (!target_.redis)
    notices_expected_ = static_cast<u64>(scenario_.players) *
                        static_cast<u64>(2 * total - scenario_.players - 1) / 2;
  return true;
}

Result Run::execute() {
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) die("epoll_create1");
  const int n = scenario_.players;
  if (target_.redis && scenario_.blaster) {
    result_.error = "the blaster runs against the relay only";
    return result_;
  }
  conns_.reserve(static_cast<std::size_t>(2 * n + 3));
  if (!connect_players()) return result_;
  expect_.assign(static_cast<std::size_t>(n) * 256, 0);
  if (blaster_ >= 0) {
    players_[static_cast<std::size_t>(blaster_)].recipients = static_cast<u64>(n);
    result_.blast.got.assign(static_cast<std::size_t>(n), 0);
    result_.blast.before.assign(static_cast<std::size_t>(n), 0);
    result_.blast.during.assign(static_cast<std::size_t>(n), 0);
  }

  // Placement: groups far apart (2000 units) with members on a circle of radius 80,
  // so members of a group are in range of each other and of nobody else.
  const int groups = std::max(scenario_.groups, 1);
  std::vector<int> group_size(static_cast<std::size_t>(groups), 0);
  for (int i = 0; i < n; ++i) {
    Player& p = players_[static_cast<std::size_t>(i)];
    p.group = i % groups;
    const int k = group_size[static_cast<std::size_t>(p.group)]++;
    if (scenario_.groups > 0) {
      const double angle = k * 0.7;
      p.pos = {static_cast<float>(p.group * 2000 + 80 * std::cos(angle)),
               static_cast<float>(80 * std::sin(angle)), 0.0f};
    } else {
      p.pos = {static_cast<float>(p.id), 100.0f, -100.0f};
    }
  }
  // Who receives what: the relay skips the sender, Redis delivers to the sender's own
  // subscription as well; range groups limit the range-limited kinds.
  for (int i = 0; i < n; ++i) {
    Player& p = players_[static_cast<std::size_t>(i)];
    const int audience = scenario_.groups > 0 ? group_size[static_cast<std::size_t>(p.group)] : n;
    p.recipients = static_cast<u64>(target_.redis ? audience : audience - 1);
    if (scenario_.closed_loop && i < scenario_.senders) {
      p.ring.assign(std::bit_ceil(static_cast<u32>(scenario_.window) * 2), 0);
    }
  }
  position_audience_ = static_cast<u64>(target_.redis ? n : n - 1);
  double in_range = 0;
  for (int i = 0; i < scenario_.senders; ++i)
    in_range += static_cast<double>(players_[static_cast<std::size_t>(i)].recipients);
  result_.in_range = in_range / scenario_.senders;

  // Settle: let connect notices arrive, then, for range runs, make every position known.
  pump(now_ns() + 3 * kSec, false, [&] { return notices_ >= notices_expected_; });
  if (notices_ < notices_expected_) {
    result_.error = "only " + std::to_string(notices_) + " of " +
                    std::to_string(notices_expected_) + " connect notices arrived";
    return result_;
  }
  result_.idle_rss_kib = resident_kib(target_.pid);
  if (scenario_.groups > 0) {
    for (int i = 0; i < n; ++i) queue_position(players_[static_cast<std::size_t>(i)]);
    flush_dirty();
    pump(now_ns() + 3 * kSec, false, [&] { return result_.pos_received >= result_.pos_expected; });
    if (result_.pos_received < result_.pos_expected) {
      result_.error = "positions did not all arrive";
      return result_;
    }
  }

  total_rate_ = static_cast<u64>(scenario_.rate_hz) * static_cast<u64>(scenario_.senders);
  traffic_start_ = now_ns();
  const u64 measure_from = traffic_start_ + static_cast<u64>(scenario_.warmup_ms) * kMs;
  const u64 measure_to = measure_from + static_cast<u64>(scenario_.run_ms) * kMs;
  pump(measure_from, true, [] { return false; });

  measure_start_ = now_ns();
  measure_end_ = measure_to;
  if (scenario_.stalled) {  // from now on the stalled player reads nothing
    Conn& c = conns_[static_cast<std::size_t>(stalled_conn_)];
    if (!c.closed) epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.closed = true;
  }
  const auto cpu0 = process_cpu_s(target_.pid);
  const double own0 = self_cpu_s();

  pump(measure_to, true, [] { return false; });
  const u64 stop = now_ns();
  measure_end_ = stop;
  const auto cpu1 = process_cpu_s(target_.pid);
  result_.own_cpu = 100.0 * (self_cpu_s() - own0) /
                    (static_cast<double>(stop - measure_start_) / static_cast<double>(kSec));
  result_.seconds = static_cast<double>(stop - measure_start_) / static_cast<double>(kSec);
  if (cpu0 && cpu1) result_.server_cpu = 100.0 * (*cpu1 - *cpu0) / result_.seconds;
  result_.server_rss_kib = resident_kib(target_.pid);

  if (scenario_.stalled && stall_drop_at_ == 0)  // keep playing, unmeasured, until it is dropped
    pump(now_ns() + static_cast<u64>(scenario_.stall_wait_ms) * kMs, true,
         [&] { return stall_drop_at_ != 0; });

  // Drain: everything sent must still arrive. A server that reads the blaster more slowly
  // still holds its backlog in the socket buffers; at the budget that takes backlog ÷ budget
  // seconds, and the wait allows twice that on top of the usual 2 s, 30 s at most.
  BlastFigures& blast = result_.blast;
  u64 drain = 2 * kSec;
  if (blaster_ >= 0) {
    blast.backlog = blast_backlog();
    if (scenario_.budget > 0)
      drain += std::min(static_cast<u64>(2.0 * static_cast<double>(blast.backlog) /
                                         scenario_.budget * static_cast<double>(kSec)),
                        28 * kSec);
    blast.drain_limit_s = static_cast<double>(drain) / static_cast<double>(kSec);
  }
  const u64 drain_from = now_ns();
  pump(drain_from + drain, false, [&] {
    return result_.received >= result_.expected && result_.pos_received >= result_.pos_expected &&
           blast.received >= blast.expected;
  });
  blast.drain_s = static_cast<double>(now_ns() - drain_from) / static_cast<double>(kSec);
  if (scenario_.stalled) {
    if (stall_drop_at_ != 0)
      result_.stall_drop_s =
          static_cast<double>(stall_drop_at_ - measure_start_) / static_cast<double>(kSec);
    result_.stall_closed = check_stalled_closed();
  }
  result_.ok = true;
  return result_;
}

// Runs the event loop until `until` or until done() holds; sends when `sending`.
template <class Done>
void Run::pump(u64 until, bool sending, Done done) {
  std::array<epoll_event, 512> events{};
  for (;;) {
    const u64 now = now_ns();
    observe(now, 0);
    if (now >= until || done()) return;
    u64 wake = until;
    if (sending) {
      if (scenario_.closed_loop)
        refill(now);
      else
        wake = std::min(wake, send_due(now));
      if (blaster_ >= 0) blast(now);
    }
    flush_dirty();
    const u64 before = now_ns();
    observe(before, 0);
    wait_mark_ = run_queue_wait_ns();
    u64 wait = std::min(wake > before ? wake - before : 0, kMaxSleep);
    // While the blaster's socket takes everything it is given, the loop does not sleep: it
    // looks at the other sockets and comes straight back to write the blaster's next batch.
    if (sending && blaster_writable()) wait = 0;
    const timespec ts{static_cast<time_t>(wait / kSec), static_cast<long>(wait % kSec)};
    const int count =
        epoll_pwait2(ep_, events.data(), static_cast<int>(events.size()), &ts, nullptr);

    if (count < 0) {
      if (errno == EINTR) continue;
      die("epoll_pwait2");
    }
    observe(now_ns(), wait);
    for (int i = 0; i < count; ++i) {
      const epoll_event& ev = events[static_cast<std::size_t>(i)];
      Conn& c = conns_[ev.data.u32];
      if (c.closed) continue;
      if (ev.events & EPOLLOUT) flush(c);
      if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(c);
    }
  }
}

// Ticked traffic: send number j is due at traffic_start_ + j / total_rate_ and goes
// to sender j % senders, so the senders are spread evenly over each tick.
u64 Run::send_due(u64 now) {
  for (;;) {
    const u64 due = traffic_start_ + send_index_ * kSec / total_rate_;
    if (due > now) return due;
    if (in_window(now))
      result_.late_ms = std::max(result_.late_ms, static_cast<double>(now - due) / 1e6);
    Player& p =
        players_[static_cast<std::size_t>(send_index_ % static_cast<u64>(scenario_.senders))];
    ++send_index_;
    if (conns_[static_cast<std::size_t>(p.send_conn)].closed) continue;
    if (scenario_.position_every > 0 && p.messages % static_cast<u64>(scenario_.position_every) ==
                                            static_cast<u64>(scenario_.position_every - 1)) {
      ++p.messages;
      queue_position(p);
    } else {
      queue(p, now);
    }
  }
}

// Closed loop: a sender whose window is half empty fills it again in one write.
void Run::refill(u64 now) {
  const u32 window = static_cast<u32>(scenario_.window);
  for (int i = 0; i < scenario_.senders; ++i) {
    Player& p = players_[static_cast<std::size_t>(i)];
    if (conns_[static_cast<std::size_t>(p.send_conn)].closed) continue;
    if (p.next_seq - p.completed > window / 2) continue;
    while (p.next_seq - p.completed < window) queue(p, now);
  }
}

void Run::queue(Player& p, u64 now) {
  std::array<u8, 66> msg{};
  probe::write(msg.data(), scenario_.kind, p.id, p.next_seq++, now - epoch_);
  ++p.messages;
  result_.expected += p.recipients;
  append(conns_[static_cast<std::size_t>(p.send_conn)], msg.data(), probe::kLength[scenario_.kind]);
}

// The blaster writes at most this many probes per pass of the loop, so that its sending
// never holds up the players' traffic or the reading of any socket.
constexpr int kBlastBatch = 64;
constexpr u8 kBlastKind = 2;
static_assert(probe::kLength[kBlastKind] == 38);

bool Run::blaster_writable() const {
  if (blaster_conn_ < 0) return false;
  const Conn& c = conns_[static_cast<std::size_t>(blaster_conn_)];
  return !c.closed && !c.polling_out;
}

// Gives the blaster its next batch when its socket took all of the last one. A socket that
// is full waits for EPOLLOUT (set by flush), which writes the rest of the batch.
void Run::blast(u64 now) {
  if (!blaster_writable()) return;
  Player& p = players_[static_cast<std::size_t>(blaster_)];
  Conn& c = conns_[static_cast<std::size_t>(p.send_conn)];
  if (c.out.size() > c.out_off) return;  // written in this pass's flush
  BlastFigures& b = result_.blast;
  std::array<u8, 38> msg{};
  for (int k = 0; k < kBlastBatch; ++k) {
    probe::write(msg.data(), kBlastKind, p.id, p.next_seq++, now - epoch_);
    ++b.sent;
    if (in_window(now)) ++b.sent_in_window;
    b.expected += p.recipients;
    append(c, msg.data(), msg.size());
  }
}

// The largest number of the blaster's messages that one player has yet to receive.
u64 Run::blast_backlog() const {
  u64 least = result_.blast.sent;
  for (const u64 got : result_.blast.got) least = std::min(least, got);
  return result_.blast.sent - least;
}

void Run::queue_position(Player& p) {
  std::array<u8, 14> msg{};
  probe::write_position(msg.data(), p.id, p.pos);
  result_.pos_expected += position_audience_;
  append(conns_[static_cast<std::size_t>(p.send_conn)], msg.data(), msg.size());
}

void Run::append(Conn& c, const u8* msg, std::size_t len) {
  if (c.role == Role::publisher) {
    const std::string head = std::string(kPublishHead) + std::to_string(len) + "\r\n";
    c.out.insert(c.out.end(), head.begin(), head.end());
    c.out.insert(c.out.end(), msg, msg + len);
    c.out.push_back('\r');
    c.out.push_back('\n');
  } else {
    c.out.insert(c.out.end(), msg, msg + len);
  }
  if (!c.dirty) {
    c.dirty = true;
    dirty_.push_back(static_cast<int>(&c - conns_.data()));
  }
}

void Run::flush_dirty() {
  for (const int i : dirty_) {
    Conn& c = conns_[static_cast<std::size_t>(i)];
    c.dirty = false;
    if (!c.polling_out) flush(c);  // otherwise EPOLLOUT will drive it
  }
  dirty_.clear();
}

void Run::set_out_polling(Conn& c, bool on) {
  if (c.polling_out == on) return;
  c.polling_out = on;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET | (on ? EPOLLOUT : 0u);
  ev.data.u32 = static_cast<u32>(&c - conns_.data());
  epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
}

void Run::flush(Conn& c) {
  while (c.out_off < c.out.size()) {
    const ssize_t n = send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
    if (n > 0) {
      c.out_off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      set_out_polling(c, true);
      return;
    }
    lose(c);
    return;
  }
  c.out.clear();
  c.out_off = 0;
  set_out_polling(c, false);
}

void Run::lose(Conn& c) {
  if (c.closed) return;
  c.closed = true;
  epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
  c.fd = -1;
  ++result_.lost_players;
}

// Edge-triggered: reads until a read comes back short, which means the socket was
// empty at that moment; bytes that arrive later raise a new edge.
void Run::on_readable(Conn& c) {
  u8* buf = rbuf_.data();
  for (;;) {
    std::memcpy(buf, c.carry.data(), c.carry_len);
    const std::size_t room = rbuf_.size() - c.carry_len;
    const ssize_t n = recv(c.fd, buf + c.carry_len, room, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      lose(c);
      return;
    }
    const u64 t = now_ns();
    observe(t, 0);
    const std::size_t have = c.carry_len + static_cast<std::size_t>(n);
    std::size_t used = have;
    if (!c.desync) {
      if (c.role == Role::game)
        used = parse_game(c, buf, have, t);
      else if (c.role == Role::subscriber)
        used = parse_redis(c, buf, have, t);
    }
    c.carry_len = have - used;
    std::memcpy(c.carry.data(), buf + used, c.carry_len);
    if (static_cast<std::size_t>(n) < room) return;
  }
}

std::size_t Run::parse_game(Conn& c, const u8* buf, std::size_t have, u64 t) {
  std::size_t off = 0;
  while (have - off >= 2) {
    const u8* p = buf + off;
    // Shutdown notice "/qui"; a departure notice of slot 47 also begins with 47.
    if (p[0] == probe::kEnvelopeByte && p[1] == 'q') {
      c.desync = true;
      return have;
    }
    if (p[1] >= probe::kLength.size()) {
      ++result_.corrupt;
      c.desync = true;
      return have;
    }
    const std::size_t len = probe::kLength[p[1]];
    if (have - off < len) break;
    deliver(c, p, len, t);
    off += len;
  }
  return off;
}

// Subscriber stream: "*3\r\n$7\r\nmessage\r\n$1\r\nq\r\n$<n>\r\n<n bytes>\r\n" per message.
std::size_t Run::parse_redis(Conn& c, const u8* buf, std::size_t have, u64 t) {
  std::size_t off = 0;
  while (off < have) {
    const u8* p = buf + off;
    const std::size_t rest = have - off;
    const std::size_t head = kMessageHead.size();
    if (std::memcmp(p, kMessageHead.data(), std::min(rest, head)) != 0) {
      ++result_.corrupt;
      c.desync = true;
      return have;
    }
    std::size_t i = head, len = 0;
    while (i < rest && p[i] >= '0' && p[i] <= '9')
      len = len * 10 + static_cast<std::size_t>(p[i++] - '0');
    if (i + 2 > rest) break;
    if (p[i] != '\r' || p[i + 1] != '\n' || len < 2 || len > 66) {
      ++result_.corrupt;
      c.desync = true;
      return have;
    }
    const std::size_t total = i + 2 + len + 2;
    if (rest < total) break;
    if (p[i + 2 + 1] >= probe::kLength.size() || probe::kLength[p[i + 2 + 1]] != len)
      ++result_.corrupt;
    else
      deliver(c, p + i + 2, len, t);
    off += total;
  }
  return off;
}

void Run::deliver(Conn& c, const u8* p, std::size_t len, u64 t) {
  const u8 kind = p[1];
  if (kind == scenario_.kind) {
    on_probe(c, p, len, t);
  } else if (kind == kBlastKind && blaster_ >= 0) {
    on_blast(c, p, len, t);
  } else if (kind == probe::kPositionKind) {
    const int s = sender_of_[p[0]];
    if (s < 0 || std::memcmp(p + 2, players_[static_cast<std::size_t>(s)].pos.data(), 12) != 0) {
      ++result_.corrupt;
      return;
    }
    ++result_.pos_received;
    if (in_window(t)) ++result_.window_positions;
  } else if (kind == probe::kDepartureKind) {
    // Other players' departures show as lost connections on the generator's side.
    if (scenario_.stalled && p[0] == stalled_id_ && stall_drop_at_ == 0) stall_drop_at_ = t;
  } else if (kind == probe::kTextKind && p[0] == 0) {
    ++notices_;
  } else {
    ++result_.unexpected;
  }
}

// Checks a sender's sequence number against the next one expected from it: a jump forward
// is a gap, a number that goes backwards a reorder.
void check_order(u32& next, u32 seq, u64& gaps, u64& reorders) {
  if (seq == next) {
    ++next;
  } else if (seq > next) {
    gaps += seq - next;
    next = seq + 1;
  } else {
    ++reorders;
  }
}

void Run::on_probe(Conn& c, const u8* p, std::size_t len, u64 t) {
  const int s = sender_of_[p[0]];
  probe::Fields f{};
  if (s < 0 || !probe::read(p, len, f)) {
    ++result_.corrupt;
    return;
  }
  Player& sender = players_[static_cast<std::size_t>(s)];
  check_order(expect_[static_cast<std::size_t>(c.player) * 256 + p[0]], f.seq, result_.gaps,
              result_.reorders);
  ++result_.received;
  if (scenario_.groups > 0 && sender.group != players_[static_cast<std::size_t>(c.player)].group)
    ++result_.misrouted;
  if (in_window(t)) {
    ++result_.window_probes;
    const u64 sent = f.time_ns;
    const u64 arrived = (t - epoch_) & probe::kTimeMask;
    const u64 latency = arrived >= sent ? arrived - sent : 0;
    result_.latency.record(latency);
    if (!overlaps_stall(sent, arrived)) result_.steady.record(latency);
  }
  if (!sender.ring.empty()) {
    const u32 mask = static_cast<u32>(sender.ring.size() - 1);
    if (++sender.ring[f.seq & mask] == sender.recipients) {
      while (sender.completed != sender.next_seq &&
             sender.ring[sender.completed & mask] == sender.recipients) {
        sender.ring[sender.completed & mask] = 0;
        ++sender.completed;
      }
    }
  }
}

// One of the blaster's probes, received by a player: checked like any probe, and counted
// per player for the delivered rate.
void Run::on_blast(Conn& c, const u8* p, std::size_t len, u64 t) {
  BlastFigures& b = result_.blast;
  probe::Fields f{};
  if (sender_of_[p[0]] != blaster_ || !probe::read(p, len, f)) {
    ++b.corrupt;
    return;
  }
  check_order(expect_[static_cast<std::size_t>(c.player) * 256 + p[0]], f.seq, b.gaps, b.reorders);
  ++b.received;
  const auto r = static_cast<std::size_t>(c.player);
  ++b.got[r];
  if (t < measure_start_) {
    ++b.before[r];
  } else if (in_window(t)) {
    ++b.during[r];
    const u64 arrived = (t - epoch_) & probe::kTimeMask;
    b.latency.record(arrived >= f.time_ns ? arrived - f.time_ns : 0);
  }
}

// True when the server has closed the stalled player's connection.
bool Run::check_stalled_closed() {
  const int fd = conns_[static_cast<std::size_t>(stalled_conn_)].fd;
  if (fd < 0) return true;  // lost before it stopped reading
  for (int i = 0; i < 100000; ++i) {
    const ssize_t n = recv(fd, rbuf_.data(), rbuf_.size(), 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EINTR;
  }
  return false;
}

// ---------------------------------------------------------------- reporting

std::string fmt(const char* f, double v) {
  std::array<char, 64> b{};
  std::snprintf(b.data(), b.size(), f, v);
  return b.data();
}

std::string ms(u64 ns) {
  return fmt("%.3f", static_cast<double>(ns) / 1e6);
}

std::string rate(double per_s) {
  if (per_s >= 1e6) return fmt("%.2f M", per_s / 1e6);
  if (per_s >= 1e3) return fmt("%.1f k", per_s / 1e3);
  return fmt("%.0f", per_s);
}

std::string pct(double v) {
  return v < 0 ? "–" : fmt("%.0f %%", v);
}

std::string ratio(double a, double b) {
  return b > 0 ? fmt("%.2f×", a / b) : "–";
}

u64 p99(const Result& r) {
  return r.latency.percentile(0.99);
}
u64 steady_p99(const Result& r) {
  return r.steady.percentile(0.99);
}

std::string spread(const Result& r) {
  if (!r.ok) return "failed: " + r.error;
  return ms(r.latency.percentile(0.5)) + " / " + ms(p99(r)) + " / " +
         ms(r.latency.percentile(0.999));
}

std::string steady(const Result& r) {
  if (!r.ok || r.steady.count() == 0) return "–";
  return ms(steady_p99(r)) + " (" +
         fmt("%.1f %%", 100.0 * static_cast<double>(r.steady.count()) /
                            static_cast<double>(std::max<u64>(r.latency.count(), 1))) +
         " of probes)";
}

// Faults summed over runs; a run that failed counts in `failed` only.
struct Tally {
  u64 received = 0, expected = 0;
  u64 lost = 0, gaps = 0, reorders = 0, corrupt = 0;
  u64 misrouted = 0, unexpected = 0, lost_players = 0;
  int failed = 0;

  void add(const Result& r) {
    if (!r.ok) {
      ++failed;
      return;
    }
    received += r.received + r.pos_received;
    expected += r.expected + r.pos_expected;
    lost += r.lost();
    gaps += r.gaps;
    reorders += r.reorders;
    corrupt += r.corrupt;
    misrouted += r.misrouted;
    unexpected += r.unexpected;
    lost_players += r.lost_players;
  }

  u64 faults() const { return lost + gaps + reorders + corrupt + misrouted + unexpected; }

  // "lost / gaps / reorders / corrupt", and the rarer faults when there are any.
  std::string str() const {
    std::string s = std::to_string(lost) + " / " + std::to_string(gaps) + " / " +
                    std::to_string(reorders) + " / " + std::to_string(corrupt);
    if (misrouted + unexpected + lost_players > 0)
      s += " (out of range " + std::to_string(misrouted) + ", unexpected kinds " +
           std::to_string(unexpected) + ", connections lost " + std::to_string(lost_players) + ")";
    return s;
  }
};

std::string faults(const Result& r) {
  if (!r.ok) return "–";
  Tally t;
  t.add(r);
  return t.str();
}

void log_result(const char* backend, const Result& r) {
  if (!r.ok) {
    std::fprintf(stderr, "  %-22s %-6s FAILED: %s\n", r.label.c_str(), backend, r.error.c_str());
    return;
  }
  std::fprintf(stderr,
               "  %-22s %-6s %9s/s  p50/p99/p999 %s ms  steady p99 %s ms  faults %s  server %s  "
               "generator %s  stalls %llu (%.0f ms, %llu queued)  send lag %.1f ms\n",
               r.label.c_str(), backend, rate(r.deliveries_per_s()).c_str(), spread(r).c_str(),
               ms(steady_p99(r)).c_str(), faults(r).c_str(), pct(r.server_cpu).c_str(),
               pct(r.own_cpu).c_str(), static_cast<unsigned long long>(r.stalls), r.stalled_ms,
               static_cast<unsigned long long>(r.queued_stalls), r.late_ms);
}

// What the relay's log says about the blaster: how many times it was slowed down (one line
// per episode) and the rate the last line names.
struct ThrottleLog {
  int lines = 0;
  double rate = 0;
  std::string text;  // the last line from its "sends more than" on
};

ThrottleLog read_throttle_log(const std::string& path) {
  ThrottleLog log;
  if (path.empty()) return log;
  std::ifstream in(path);
  constexpr std::string_view kSends = " sends more than ";
  for (std::string line; std::getline(in, line);) {
    const auto who = line.find("blaster (User: ");
    const auto at = line.find(kSends);
    if (who == std::string::npos || at == std::string::npos || at < who) continue;
    ++log.lines;
    log.rate = std::strtod(line.c_str() + at + kSends.size(), nullptr);
    log.text = line.substr(at + 1);
  }
  return log;
}

// The blaster's figures on one line of progress output.
void log_blast(const Result& r) {
  if (!r.ok || r.blast.sent == 0) return;
  const BlastFigures& b = r.blast;
  u64 during = 0;
  for (const u64 d : b.during) during += d;
  std::fprintf(stderr,
               "  %-22s %-6s sent %llu, received %llu of %llu, faults %llu, %.0f/s per player "
               "measured, backlog %llu, drained in %.1f s\n",
               "blaster", "relay", static_cast<unsigned long long>(b.sent),
               static_cast<unsigned long long>(b.received),
               static_cast<unsigned long long>(b.expected),
               static_cast<unsigned long long>(b.faults()),
               b.during.empty() || r.seconds <= 0
                   ? 0.0
                   : static_cast<double>(during) / static_cast<double>(b.during.size()) / r.seconds,
               static_cast<unsigned long long>(b.backlog), b.drain_s);
}

Result run_one(const Options& opt, const Endpoint& target, const Scenario& scenario) {
  Result r;
  {
    Run run(opt, target, scenario);
    r = run.execute();
  }
  log_result(target.redis ? "redis" : "relay", r);
  log_blast(r);
  sleep_ms(300);  // let the server free the slots before the next run registers
  return r;
}

// ---------------------------------------------------------------- rounds

// The runs of one scenario: in each round the relay runs, then Redis, with the same
// settings. A list is empty when that server is not measured.
struct Rounds {
  std::vector<Result> relay, redis;
};

// One figure per round; nullopt where a round has none (a failed run, no samples, no
// server process to read, or no peer to compare with).
using Series = std::vector<std::optional<double>>;
using Quantity = std::optional<double> (*)(const Result&);
using Format = std::string (*)(double);

std::optional<double> p50_ns(const Result& r) {
  if (!r.ok || r.latency.count() == 0) return std::nullopt;
  return static_cast<double>(r.latency.percentile(0.5));
}

std::optional<double> p99_ns(const Result& r) {
  if (!r.ok || r.latency.count() == 0) return std::nullopt;
  return static_cast<double>(p99(r));
}

std::optional<double> steady_p99_ns(const Result& r) {
  if (!r.ok || r.steady.count() == 0) return std::nullopt;
  return static_cast<double>(steady_p99(r));
}

std::optional<double> server_cpu(const Result& r) {
  if (!r.ok || r.server_cpu < 0) return std::nullopt;
  return r.server_cpu;
}

std::optional<double> deliveries(const Result& r) {
  if (!r.ok || r.seconds <= 0) return std::nullopt;
  return r.deliveries_per_s();
}

Series values(const std::vector<Result>& runs, Quantity q) {
  Series s;
  for (const Result& r : runs) s.push_back(q(r));
  return s;
}

// Per-round ratios relay ÷ Redis; empty when either server was not measured.
Series ratios(const Rounds& rr, Quantity q) {
  Series s;
  if (rr.relay.empty() || rr.redis.empty()) return s;
  for (std::size_t i = 0; i < std::min(rr.relay.size(), rr.redis.size()); ++i) {
    const auto a = q(rr.relay[i]), b = q(rr.redis[i]);
    s.push_back(a && b && *b > 0 ? std::optional<double>(*a / *b) : std::nullopt);
  }
  return s;
}

std::vector<double> present(const Series& s) {
  std::vector<double> v;
  for (const auto& x : s)
    if (x) v.push_back(*x);
  return v;
}

// The middle one of the figures a series has (for an even count, the mean of the two
// middle ones); nullopt when it has none.
std::optional<double> median(const Series& s) {
  std::vector<double> v = present(s);
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

std::string millis(double ns) {
  return fmt("%.3f", ns / 1e6);
}

std::string times(double v) {
  return fmt("%.2f×", v);
}

// The median of a series, with the number of rounds it rests on when some had no figure.
std::string median_cell(const Series& s, Format f) {
  if (s.empty()) return "not measured";
  const auto m = median(s);
  if (!m) return "–";
  const std::size_t n = present(s).size();
  return f(*m) + (n < s.size()
                      ? " (" + std::to_string(n) + " of " + std::to_string(s.size()) + " rounds)"
                      : "");
}

// Every round's figure, in order.
std::string round_list(const Series& s, Format f) {
  if (s.empty()) return "not measured";
  std::string out;
  for (const auto& x : s) out += (out.empty() ? "" : ", ") + (x ? f(*x) : std::string("–"));
  return out;
}

std::string at(const Series& s, std::size_t i, Format f) {
  return i < s.size() && s[i] ? f(*s[i]) : "–";
}

// "relay / Redis": each server's median of one figure over the rounds.
std::string medians(const Rounds& rr, Quantity q, Format f) {
  return median_cell(values(rr.relay, q), f) + " / " + median_cell(values(rr.redis, q), f);
}

enum class Mark : u8 { met, missed, not_judged };

const char* mark_text(Mark m) {
  switch (m) {
    case Mark::met:
      return "met";
    case Mark::missed:
      return "**missed**";
    case Mark::not_judged:
      break;
  }
  return "not judged";
}

Mark judge(bool met) {
  return met ? Mark::met : Mark::missed;
}

struct Verdict {
  std::string target, measured;
  std::string rounds = "–";  // the figure of every round, for targets judged over rounds
  Mark mark = Mark::not_judged;
  std::string steady_measured;  // empty: the target is not about latency
  Mark steady_mark = Mark::not_judged;
};

// A target on the median of the per-round ratios relay ÷ Redis of one figure: met when it
// is at most `limit`, or at least `limit` with `at_least`. A failed relay run misses it; a
// target with no round in which both servers have the figure is not judged. With `steady`,
// the same judgement of that figure fills the "outside generator stalls" column.
Verdict ratio_verdict(std::string target, const Rounds& rr, Quantity q, double limit, bool at_least,
                      Quantity steady = nullptr) {
  Verdict v;
  v.target = std::move(target);
  std::string failed;
  for (std::size_t i = 0; i < rr.relay.size() && failed.empty(); ++i)
    if (!rr.relay[i].ok)
      failed = "relay run of round " + std::to_string(i + 1) + " failed: " + rr.relay[i].error;
  auto judge_ratio = [&](Quantity quantity, std::string& measured, Mark& mark) {
    const Series s = ratios(rr, quantity);
    const auto m = median(s);
    if (!failed.empty()) {
      measured = failed;
      mark = Mark::missed;
    } else if (s.empty()) {
      measured = "Redis not measured";
    } else if (!m) {
      measured = "no round has both servers' figure";
    } else {
      measured = "median " + median_cell(s, times);
      mark = judge(at_least ? *m >= limit : *m <= limit);
    }
    return s;
  };
  v.rounds = round_list(judge_ratio(q, v.measured, v.mark), times);
  if (steady) {
    const Series s = judge_ratio(steady, v.steady_measured, v.steady_mark);
    if (!s.empty() && failed.empty()) v.steady_measured += " (" + round_list(s, times) + ")";
  }
  return v;
}

// Every delivery of every round arrives, whole and in order.
Verdict delivery_verdict(std::string target, const std::vector<Result>& runs) {
  Verdict v;
  v.target = std::move(target);
  Tally total;
  v.rounds = "faults ";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Tally one;
    one.add(runs[i]);
    total.add(runs[i]);
    v.rounds += (i > 0 ? ", " : "") + (runs[i].ok ? std::to_string(one.faults()) : "failed");
  }
  v.measured = std::to_string(total.received) + " of " + std::to_string(total.expected) +
               "; faults " + total.str() +
               (total.failed > 0 ? "; runs failed: " + std::to_string(total.failed) : "");
  v.mark = judge(!runs.empty() && total.failed == 0 && total.faults() == 0);
  return v;
}

class Report {
 public:
  std::ostringstream md;
  bool redis_measured = false;

  // Takes a finished run into the stall and generator-load summaries.
  void note(const Result& r) {
    if (!r.ok) return;
    generator_peak_ = std::max(generator_peak_, r.own_cpu);
    measured_s_ += r.seconds;
    stalled_ms_ += r.stalled_ms;
    stalls_ += r.stalls;
    longest_ms_ = std::max(longest_ms_, r.longest_stall_ms);
    queued_stalls_ += r.queued_stalls;
    queued_ms_ += r.queued_ms;
  }

  void add(Verdict v) { verdicts_.push_back(std::move(v)); }

  // Adds a target judged on one set of runs; `steady` figures only for latency targets.
  void verdict(std::string target, std::string measured, bool met, std::string steady = {},
               bool steady_met = false) {
    Verdict v;
    v.target = std::move(target);
    v.measured = std::move(measured);
    v.mark = judge(met);
    v.steady_measured = std::move(steady);
    v.steady_mark = judge(steady_met);
    add(std::move(v));
  }

  // Appends the targets table and the notes; true when no target was missed.
  bool finish() {
    md << "### Targets\n\n"
       << "| target | measured | per round | | outside generator stalls | |\n"
       << "|---|---|---|---|---|---|\n";
    bool all = true;
    bool unjudged = false;
    for (const auto& v : verdicts_) {
      const bool latency = !v.steady_measured.empty();
      md << "| " << v.target << " | " << v.measured << " | " << v.rounds << " | "
         << mark_text(v.mark) << " | " << (latency ? v.steady_measured : "–") << " | "
         << (latency ? mark_text(v.steady_mark) : "") << " |\n";
      all = all && v.mark != Mark::missed;
      unjudged = unjudged || v.mark == Mark::not_judged;
    }
    md << "\n";
    if (!redis_measured)
      md << "Redis was not measured in this run, so the targets that are ratios to Redis's "
            "figures are not judged.\n\n";
    else if (unjudged)
      md << "A target marked not judged had no round in which both servers gave the figure it "
            "compares.\n\n";
    md << "The generator stalled (went over 1 ms without running) " << stalls_ << " times in "
       << fmt("%.0f", measured_s_) << " s of measurement, " << fmt("%.1f", stalled_ms_)
       << " ms in all (" << fmt("%.1f %%", measured_s_ > 0 ? stalled_ms_ / (10 * measured_s_) : 0)
       << " of the time), longest " << fmt("%.1f", longest_ms_) << " ms; in " << queued_stalls_
       << " of them (" << fmt("%.1f", queued_ms_)
       << " ms) it spent most of the gap runnable, queued for a CPU. "
       << "The generator's own CPU peaked at " << fmt("%.0f %%", generator_peak_) << " of one core"
       << (generator_peak_ >= 90 ? "; where it is near 100 % the generator, not the server, "
                                   "limits the figure, which is then a lower bound"
                                 : "")
       << ".\n";
    return all;
  }

 private:
  std::vector<Verdict> verdicts_;
  double generator_peak_ = 0, measured_s_ = 0, stalled_ms_ = 0, longest_ms_ = 0;
  double queued_ms_ = 0;
  u64 stalls_ = 0, queued_stalls_ = 0;
};

constexpr const char* kLatencyHead =
    "| server | deliveries/s | p50 / p99 / p999 ms | p99 outside generator stalls, ms | server CPU "
    "| "
    "lost / gaps / reorders / corrupt | generator CPU |";

std::string latency_row(const char* server, const Result& r) {
  const std::string positions =
      r.window_positions > 0
          ? " (positions " +
                rate(static_cast<double>(r.window_positions) / std::max(r.seconds, 1e-9)) + ")"
          : "";
  return std::string("| ") + server + " | " + rate(r.deliveries_per_s()) + positions + " | " +
         spread(r) + " | " + steady(r) + " | " + pct(r.server_cpu) + " | " + faults(r) + " | " +
         pct(r.own_cpu) + " |";
}

std::string rounds_text(std::size_t n) {
  return n == 1 ? "1 round" : std::to_string(n) + " rounds";
}

// How the rounds of one scenario run, for the text above its table.
std::string rounds_method(std::size_t rounds, bool have_relay, bool have_redis) {
  const std::string runs = " runs in " + rounds_text(rounds);
  if (have_relay && have_redis) return runs + ", relay then Redis in each with the same settings";
  return runs + (have_relay ? " of the relay alone (Redis not measured)"
                            : " of Redis alone (the relay not measured)");
}

// The note under a medians table.
std::string medians_note(std::size_t rounds) {
  return std::string(
             "Each server's figure is its median over the rounds; each ratio is the median of "
             "the per-round ratios, so it need not equal the ratio of the two medians.") +
         (rounds % 2 == 0 ? " With an even number of rounds the median is the mean of the two "
                            "middle figures."
                          : "");
}

int run_all(const Options& opt) {
  Report rep;
  std::ostringstream& md = rep.md;
  const bool have_relay = opt.relay.port != 0;
  const bool have_redis = opt.redis.port != 0;
  rep.redis_measured = have_redis;
  const auto rounds = static_cast<std::size_t>(opt.rounds);
  auto base = [&](std::string label) {
    Scenario s;
    s.label = std::move(label);
    s.warmup_ms = opt.warmup_ms;
    s.run_ms = opt.run_ms;
    s.window = opt.window;
    s.stall_rcvbuf = opt.stall_rcvbuf;
    s.stall_wait_ms = opt.stall_wait_ms;
    return s;
  };
  auto want = [&](char c) { return opt.scenarios.find(c) != std::string::npos; };
  // Runs a scenario in rounds: relay, Redis, relay, Redis, ...
  auto run_rounds = [&](const Scenario& s) {
    Rounds rr;
    for (std::size_t k = 1; k <= rounds; ++k) {
      std::fprintf(stderr, " round %zu of %zu\n", k, rounds);
      if (have_relay) rr.relay.push_back(run_one(opt, opt.relay, s));
      if (have_redis) rr.redis.push_back(run_one(opt, opt.redis, s));
    }
    for (const auto* runs : {&rr.relay, &rr.redis})
      for (const Result& r : *runs) rep.note(r);
    return rr;
  };

  const long rss0 = resident_kib(opt.relay.pid);
  const long redis_rss0 = resident_kib(opt.redis.pid);
  long rss_idle254 = -1, rss_busy254 = -1, redis_rss254 = -1;

  if (want('a') && (have_relay || have_redis)) {
    std::fprintf(stderr, "players, 30 messages/s each\n");
    md << "### Players: N players, each sending 30 messages/s and receiving all the others'\n\n"
       << "Of every five messages a player sends, four are 22-byte probes (kind 0) and one is "
          "a 14-byte position (kind 1); players are spread evenly over the 33 ms tick. "
          "Latency is from the send call to the read that brings the probe in. Each player "
          "count"
       << rounds_method(rounds, have_relay, have_redis)
       << (have_relay && have_redis
               ? "; the ratios on a relay row compare it with the Redis run of its round"
               : "")
       << ".\n\n"
       << "| players | round " << kLatencyHead << " relay ÷ Redis p50 / p99 |\n"
       << "|---|---|---|---|---|---|---|---|---|---|\n";
    std::ostringstream table;
    // The largest factor by which one server's p99 moved between rounds of one player count.
    double swing = 0;
    std::string swing_where;
    auto note_swing = [&](const std::vector<Result>& runs, const char* server, int n) {
      const std::vector<double> v = present(values(runs, p99_ns));
      if (v.size() < 2) return;
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      if (*lo <= 0 || *hi / *lo <= swing) return;
      swing = *hi / *lo;
      swing_where = std::string(server) + ", " + std::to_string(n) + " players: " + millis(*lo) +
                    " to " + millis(*hi) + " ms";
    };
    for (const int n : opt.player_counts) {
      Scenario s = base(std::to_string(n) + " players");
      s.players = s.senders = n;
      const Rounds rr = run_rounds(s);
      const Series r50 = ratios(rr, p50_ns), r99 = ratios(rr, p99_ns);
      for (std::size_t k = 0; k < rounds; ++k) {
        const std::string head = "| " + std::to_string(n) + " | " + std::to_string(k + 1) + " ";
        if (have_relay)
          md << head << latency_row("relay", rr.relay[k]) << " "
             << (have_redis ? at(r50, k, times) + " / " + at(r99, k, times) : "–") << " |\n";
        if (have_redis) md << head << latency_row("Redis", rr.redis[k]) << " |\n";
      }
      table << "| " << n << " | " << medians(rr, p50_ns, millis) << " | " << median_cell(r50, times)
            << " | " << medians(rr, p99_ns, millis) << " | " << median_cell(r99, times) << " | "
            << medians(rr, server_cpu, pct) << " | " << median_cell(ratios(rr, server_cpu), times)
            << " |\n";
      note_swing(rr.relay, "relay", n);
      note_swing(rr.redis, "Redis", n);
      if (!have_relay) continue;
      const std::string name = std::to_string(n) + " players × 30 Hz: ";
      rep.add(delivery_verdict(name + "every delivery arrives", rr.relay));
      rep.add(ratio_verdict(name + "p50 ≤ Redis's", rr, p50_ns, 1.0, false));
      rep.add(ratio_verdict(name + "p99 ≤ Redis's", rr, p99_ns, 1.0, false, steady_p99_ns));
      if (n == 254) {
        rep.add(ratio_verdict(name + "server CPU ≤ 0.6 × Redis's", rr, server_cpu, 0.6, false));
        for (const Result& r : rr.relay) {
          rss_idle254 = std::max(rss_idle254, r.idle_rss_kib);
          rss_busy254 = std::max(rss_busy254, r.server_rss_kib);
        }
        for (const Result& q : rr.redis) redis_rss254 = std::max(redis_rss254, q.server_rss_kib);
      }
    }
    md << "\nMedians over the rounds, relay and Redis, and the median of the per-round "
          "ratios relay ÷ Redis:\n\n"
       << "| players | p50 ms, relay / Redis | relay ÷ Redis p50 | p99 ms, relay / Redis | "
          "relay ÷ Redis p99 | server CPU, relay / Redis | relay ÷ Redis CPU |\n"
       << "|---|---|---|---|---|---|---|\n"
       << table.str() << "\n"
       << medians_note(rounds) << "\n\n";
    if (swing > 0)
      md << "Between rounds of one player count, one server's p99 moved by up to " << times(swing)
         << " (" << swing_where << ").\n\n";
  }

  if (want('b') && (have_relay || have_redis)) {
    std::fprintf(stderr, "saturation, 4 senders, 250 receivers\n");
    md << "### Saturation: 4 senders, 250 receivers, closed loop\n\n"
       << "Each sender keeps up to " << opt.window
       << " probes in flight (a probe leaves the window once every other player has it) and "
          "refills its window in one write when it is half empty. The senders receive each "
          "other's probes too. Redis delivers each message to 254 subscriptions (the sender's "
          "own included), the relay to 253 players. Each message size"
       << rounds_method(rounds, have_relay, have_redis)
       << "; faults are counted over all rounds.\n\n"
       << "| message | round " << kLatencyHead << " relay ÷ Redis deliveries |\n"
       << "|---|---|---|---|---|---|---|---|---|---|\n";
    std::ostringstream table;
    for (const u8 kind : {u8{25}, u8{2}}) {
      const int bytes = probe::kLength[kind];
      Scenario s = base(std::to_string(bytes) + "-byte saturation");
      s.players = 254;
      s.senders = 4;
      s.closed_loop = true;
      s.kind = kind;
      s.position_every = 0;
      const Rounds rr = run_rounds(s);
      const Series rd = ratios(rr, deliveries);
      const std::string label = std::to_string(bytes) + " B";
      for (std::size_t k = 0; k < rounds; ++k) {
        const std::string head = "| " + label + " | " + std::to_string(k + 1) + " ";
        if (have_relay)
          md << head << latency_row("relay", rr.relay[k]) << " "
             << (have_redis ? at(rd, k, times) : "–") << " |\n";
        if (have_redis) md << head << latency_row("Redis", rr.redis[k]) << " |\n";
      }
      table << "| " << label << " | " << medians(rr, deliveries, rate) << " | "
            << median_cell(rd, times) << " | " << medians(rr, server_cpu, pct) << " |\n";
      if (!have_relay) continue;
      Verdict v = ratio_verdict("saturation, " + label + ", 250 receivers: ≥ 2.5 × Redis's", rr,
                                deliveries, 2.5, true);
      Tally relay_faults;
      for (const Result& r : rr.relay) relay_faults.add(r);
      if (relay_faults.faults() > 0) {
        v.measured += "; faults in the relay runs: " + relay_faults.str();
        v.mark = Mark::missed;
      }
      rep.add(std::move(v));
    }
    md << "\nMedians over the rounds, relay and Redis, and the median of the per-round "
          "ratios relay ÷ Redis:\n\n"
       << "| message | deliveries/s, relay / Redis | relay ÷ Redis deliveries | server CPU, relay "
          "/ Redis |\n"
       << "|---|---|---|---|\n"
       << table.str() << "\n"
       << medians_note(rounds) << "\n\n";
  }

  if (want('c') && have_relay) {
    std::fprintf(stderr, "range-limited traffic\n");
    Scenario s = base("range, 254 players");
    s.players = s.senders = 254;
    s.kind = 3;
    s.position_every = 0;
    s.groups = 10;
    const Result r = run_one(opt, opt.relay, s);
    rep.note(r);
    md << "### Range: 254 players in 10 groups, 14-byte kind-3 messages at 30/s each\n\n"
       << "Positions (kind 1) are sent and delivered first. Groups are 2000 units apart and "
          "members of a group within 160 units of each other, so each message is for "
       << fmt("%.1f", r.in_range)
       << " players on average; a delivery to a player outside the sender's group counts as "
          "out of range.\n\n"
       << "| players " << kLatencyHead << "\n|---|---|---|---|---|---|---|---|\n"
       << "| 254 " << latency_row("relay", r) << "\n\n";
  }

  if (want('d') && (have_relay || opt.stall.port != 0)) {
    std::fprintf(stderr, "stalled receiver\n");
    const Endpoint& target = opt.stall.port != 0 ? opt.stall : opt.relay;
    Scenario s = base("64 players");
    s.players = s.senders = 64;
    s.run_ms = opt.stall_run_ms;
    const Result before = run_one(opt, target, s);
    s.label = "64 players + stalled";
    s.stalled = true;
    const Result stalled = run_one(opt, target, s);
    s.label = "64 players";
    s.stalled = false;
    const Result after = run_one(opt, target, s);
    for (const Result* r : {&before, &stalled, &after}) rep.note(*r);
    const std::string fate =
        (stalled.stall_drop_s >= 0
             ? fmt("dropped %.2f s after it stopped reading", stalled.stall_drop_s)
             : fmt("not dropped within %.0f s of it stopping reading",
                   (opt.stall_run_ms + opt.stall_wait_ms) / 1000.0)) +
        (stalled.stall_closed ? ", connection closed" : ", connection still open");
    md << "### Stalled receiver: 64 players at 30 messages/s, and one more player that stops "
          "reading\n\n"
       << "Same traffic as the players runs. The extra player asks for a " << opt.stall_rcvbuf
       << "-byte receive buffer, reads during the warm-up and nothing from the start of the "
          "measured interval on"
       << (opt.stall.port != 0 ? "; this server instance runs with a small output limit" : "")
       << ". If it is still there after the measured interval, traffic goes on unmeasured for "
          "up to "
       << opt.stall_wait_ms / 1000.0
       << " s to see whether it is dropped. Runs without it come before and after, and the "
          "comparison uses their mean, as the machine's stalls vary from minute to minute.\n\n"
       << "| run " << kLatencyHead << "\n|---|---|---|---|---|---|---|---|\n"
       << "| without it, before " << latency_row("relay", before) << "\n"
       << "| with it " << latency_row("relay", stalled) << "\n"
       << "| without it, after " << latency_row("relay", after) << "\n\n"
       << "Stalled player: " << fate << ".\n\n";
    auto mean = [](u64 a, u64 b) { return (static_cast<double>(a) + static_cast<double>(b)) / 2; };
    const double p0 = mean(p99(before), p99(after)), p1 = static_cast<double>(p99(stalled));
    const double s0 = mean(steady_p99(before), steady_p99(after)),
                 s1 = static_cast<double>(steady_p99(stalled));
    const bool ok = before.ok && after.ok && stalled.ok && stalled.faults() == 0;
    rep.verdict(
        "stalled client: others' p99 ≤ 1.5 × the runs without it",
        ms(p99(stalled)) + " vs " + ms(static_cast<u64>(p0)) + " ms (" + ratio(p1, p0) + ")",
        ok && p1 <= 1.5 * p0,
        ms(steady_p99(stalled)) + " vs " + ms(static_cast<u64>(s0)) + " ms (" + ratio(s1, s0) + ")",
        ok && s1 <= 1.5 * s0);
    rep.verdict("stalled client: dropped", fate,
                stalled.ok && stalled.stall_drop_s >= 0 && stalled.stall_closed);
  }

  if (want('e') && (have_relay || opt.budget.port != 0)) {
    std::fprintf(stderr, "blaster\n");
    const Endpoint& target = opt.budget.port != 0 ? opt.budget : opt.relay;
    const int n = 16;
    const double budget = opt.budget_rate;
    Scenario s = base(std::to_string(n) + " players");
    s.players = s.senders = n;
    s.budget = budget;
    const Result before = run_one(opt, target, s);
    const ThrottleLog log0 = read_throttle_log(opt.budget_log);
    s.label = std::to_string(n) + " players + blaster";
    s.blaster = true;
    const Result blasted = run_one(opt, target, s);
    const ThrottleLog log1 = read_throttle_log(opt.budget_log);
    s.label = std::to_string(n) + " players";
    s.blaster = false;
    const Result after = run_one(opt, target, s);
    for (const Result* r : {&before, &blasted, &after}) rep.note(*r);
    const BlastFigures& b = blasted.blast;
    const bool all_ok = before.ok && blasted.ok && after.ok;

    // Per player: what arrived before the measured interval, and the rate inside it.
    std::vector<double> per_s;
    u64 early_min = ~u64{0}, early_max = 0, during = 0;
    for (std::size_t r = 0; r < b.during.size(); ++r) {
      per_s.push_back(static_cast<double>(b.during[r]) / std::max(blasted.seconds, 1e-9));
      early_min = std::min(early_min, b.before[r]);
      early_max = std::max(early_max, b.before[r]);
      during += b.during[r];
    }
    const bool measured = blasted.ok && !per_s.empty();
    const auto [slowest, fastest] = measured ? std::minmax_element(per_s.begin(), per_s.end())
                                             : std::pair{per_s.end(), per_s.end()};
    const double rate_min = measured ? *slowest : 0, rate_max = measured ? *fastest : 0;
    const double rate_mean =
        measured ? static_cast<double>(during) / static_cast<double>(per_s.size()) / blasted.seconds
                 : 0;
    // The budget allows a burst of twice the rate; a player that received less than that
    // before the measured interval may have had some of the burst inside it.
    const bool burst_used = measured && static_cast<double>(early_min) >= 2 * budget;
    const int episodes = log1.lines - log0.lines;
    const bool log_agrees = opt.budget_log.empty() || (episodes > 0 && log1.rate == budget);
    const std::string delivered = std::to_string(b.received) + " of " + std::to_string(b.expected) +
                                  "; lost / gaps / reorders / corrupt " + std::to_string(b.lost()) +
                                  " / " + std::to_string(b.gaps) + " / " +
                                  std::to_string(b.reorders) + " / " + std::to_string(b.corrupt);
    const std::string drained = b.received >= b.expected
                                    ? fmt("all there %.1f s later", b.drain_s) +
                                          fmt(" (the wait was bounded at %.1f s)", b.drain_limit_s)
                                    : fmt("not all there after %.1f s", b.drain_s);
    std::string log_text = "not read";
    if (!opt.budget_log.empty()) {
      log_text = std::to_string(episodes) + (episodes == 1 ? " line" : " lines") +
                 " for the blaster during its run";
      if (episodes > 0)
        log_text += ", naming " + fmt("%.0f", log1.rate) + " messages a second; its text: \"" +
                    log1.text + "\"";
    }

    md << "### Blaster: " << n
       << " players at 30 messages/s, and one more client that sends as fast as it can\n\n"
       << "Same traffic as the players runs, against a relay instance with the default send "
          "budget ("
       << fmt("%.0f", budget) << " messages/s a client, bursts of " << fmt("%.0f", 2 * budget)
       << "). The extra client, the blaster, registers like the players and, from the start of "
          "the warm-up to the end of the measured interval, writes 38-byte kind-2 probes "
          "whenever its socket takes them, at most "
       << kBlastBatch
       << " per pass of the generator's loop. Its probes carry a sequence number and checksum "
          "like all others, and every player checks every one of them. When it stops, the "
          "generator waits up to 2 s plus twice the time its backlog takes at the budget for "
          "the rest to arrive. Runs without it come before and after, and the comparison uses "
          "their mean.\n\n"
       << "| run " << kLatencyHead << "\n|---|---|---|---|---|---|---|---|\n"
       << "| without it, before " << latency_row("relay", before) << "\n"
       << "| with it " << latency_row("relay", blasted) << "\n"
       << "| without it, after " << latency_row("relay", after) << "\n\n"
       << "Deliveries per second and faults in this table are the players' own messages.\n\n"
       << "| blaster | |\n|---|---|\n"
       << "| messages written | " << b.sent << " ("
       << rate(static_cast<double>(b.sent_in_window) / std::max(blasted.seconds, 1e-9))
       << "/s in the measured interval) |\n"
       << "| received by each player before the measured interval | "
       << (measured ? std::to_string(early_min) + " to " + std::to_string(early_max) : "–")
       << " (warm-up " << opt.warmup_ms << " ms; the burst allowance is " << fmt("%.0f", 2 * budget)
       << ") |\n"
       << "| received per second by each player in the measured interval, slowest / mean / "
          "fastest | "
       << (measured ? fmt("%.0f", rate_min) + " / " + fmt("%.0f", rate_mean) + " / " +
                          fmt("%.0f", rate_max)
                    : "–")
       << " (budget " << fmt("%.0f", budget) << ") |\n"
       << "| received by the players, all told | " << (blasted.ok ? delivered : "–") << " |\n"
       << "| backlog when it stopped | "
       << (blasted.ok
               ? "up to " + std::to_string(b.backlog) + " messages for one player; " + drained
               : "–")
       << " |\n"
       << "| send call to arrival of those received in the measured interval (time spent "
          "in the socket buffers behind the backlog), p50 / p99 ms | "
       << (b.latency.count() > 0
               ? ms(b.latency.percentile(0.5)) + " / " + ms(b.latency.percentile(0.99))
               : "–")
       << " |\n"
       << "| server log | " << log_text << " |\n\n";

    const auto cpu_without = [&] {
      return before.server_cpu >= 0 && after.server_cpu >= 0
                 ? (before.server_cpu + after.server_cpu) / 2
                 : -1.0;
    }();
    const double relayed_without = (before.deliveries_per_s() + after.deliveries_per_s()) / 2;
    const double blaster_relayed = static_cast<double>(during) / std::max(blasted.seconds, 1e-9);
    const double relayed_with = blasted.deliveries_per_s() + blaster_relayed;
    md << "Server CPU: " << pct(before.server_cpu) << " before, " << pct(blasted.server_cpu)
       << " with the blaster, " << pct(after.server_cpu) << " after; with ÷ mean without "
       << (cpu_without > 0 && blasted.server_cpu >= 0 ? ratio(blasted.server_cpu, cpu_without)
                                                      : "–")
       << ". Deliveries per second over the measured interval: " << rate(relayed_without)
       << " without it (mean), " << rate(relayed_with) << " with it, of which "
       << rate(blaster_relayed) << " the blaster's; with ÷ without "
       << ratio(relayed_with, relayed_without) << ".\n\n";

    auto mean = [](u64 x, u64 y) { return (static_cast<double>(x) + static_cast<double>(y)) / 2; };
    const double p0 = mean(p99(before), p99(after)), p1 = static_cast<double>(p99(blasted));
    const double s0 = mean(steady_p99(before), steady_p99(after)),
                 s1 = static_cast<double>(steady_p99(blasted));
    const bool ok = all_ok && blasted.faults() == 0;
    rep.verdict(
        "blaster: players' p99 ≤ 1.5 × the runs without it",
        ms(p99(blasted)) + " vs " + ms(static_cast<u64>(p0)) + " ms (" + ratio(p1, p0) + ")",
        ok && p1 <= 1.5 * p0,
        ms(steady_p99(blasted)) + " vs " + ms(static_cast<u64>(s0)) + " ms (" + ratio(s1, s0) + ")",
        ok && s1 <= 1.5 * s0);
    rep.verdict("blaster: every message delivered to every player, in order",
                blasted.ok ? delivered : "failed: " + blasted.error,
                blasted.ok && b.sent > 0 && b.faults() == 0);
    std::string rate_measured = measured ? "slowest " + fmt("%.0f", rate_min) + ", fastest " +
                                               fmt("%.0f", rate_max) + " per s (budget " +
                                               fmt("%.0f", budget) + ")"
                                         : "failed: " + blasted.error;
    if (measured && !burst_used)
      rate_measured += "; a player had " + std::to_string(early_min) +
                       " before the measured interval, so the burst was not used up";
    if (measured && !log_agrees)
      rate_measured += episodes > 0 ? "; the server's log names " + fmt("%.0f", log1.rate) + "/s"
                                    : "; the server's log names no slowed-down client";
    rep.verdict("blaster: delivered rate within 10 % of the budget", rate_measured,
                measured && burst_used && log_agrees && rate_min >= 0.9 * budget &&
                    rate_max <= 1.1 * budget);
  }

  if (want('m') && rss0 > 0) {
    const long top = std::max(rss_idle254, rss_busy254);
    auto kib = [](long v) { return v < 0 ? std::string("–") : std::to_string(v) + " KiB"; };
    const double per = top > 0 ? static_cast<double>(top - rss0) / 254.0 : -1;
    md << "### Resident memory (VmRSS)\n\n"
       << "Sampled before the first run, with 254 idle players registered, and at the end of "
          "each 254-player run's measured interval; the 254-player columns and the growth per "
          "player use the largest sample over the rounds.\n\n"
       << "| server | no players | 254 players, idle | 254 players, under traffic | growth per "
          "player |\n|---|---|---|---|---|\n"
       << "| relay | " << kib(rss0) << " | " << kib(rss_idle254) << " | " << kib(rss_busy254)
       << " | " << (per < 0 ? "–" : fmt("%.1f KiB", per)) << " |\n";
    if (redis_rss0 > 0 && redis_rss254 > 0)
      md << "| Redis | " << kib(redis_rss0) << " | – | " << kib(redis_rss254) << " | "
         << fmt("%.1f KiB", static_cast<double>(redis_rss254 - redis_rss0) / 254.0) << " |\n";
    md << "\n";
    if (per >= 0)
      rep.verdict("resident size growth ≤ 64 KiB per player", fmt("%.1f KiB", per), per <= 64);
  }

  const bool all = rep.finish();
  std::fputs(md.str().c_str(), stdout);
  return all ? 0 : 1;
}

// ---------------------------------------------------------------- main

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
      "  --host ADDR                   default 127.0.0.1\n"
      "  --scenarios LIST              letters: a players, b saturation, c range, d stall,\n"
      "                                e blaster, m memory (default mabcde)\n"
      "  --players LIST                player counts for a, default 16,64,128,254\n"
      "  --warmup-ms N --run-ms N --stall-run-ms N --stall-wait-ms N --window N\n"
      "  --rounds N                    rounds of relay and Redis runs for a and b, default 3\n"
      "  --stall-rcvbuf N\n"
      "  --free-port                   print a free loopback TCP port and exit\n",
      stderr);
}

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

void raise_file_limit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 2048)
    std::fprintf(stderr, "loadgen: open-file limit %llu may be too low for 800 connections\n",
                 static_cast<unsigned long long>(rl.rlim_cur));
}

}  // namespace
}  // namespace loadgen

int main(int argc, char** argv) {
  using namespace loadgen;
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--free-port") return free_port();
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const std::string v = argv[++i];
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
    else if (a == "--host")
      opt.host = v;
    else if (a == "--scenarios")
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
      opt.player_counts.clear();
      std::istringstream in(v);
      for (std::string n; std::getline(in, n, ',');) opt.player_counts.push_back(std::stoi(n));
    } else {
      usage();
      return 2;
    }
  }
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
  if (opt.relay.port == 0 && opt.stall.port == 0 && opt.budget.port == 0 && opt.redis.port == 0) {
    usage();
    return 2;
  }
  raise_file_limit();
  return run_all(opt);
}
