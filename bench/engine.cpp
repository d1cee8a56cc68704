// The epoll engine of the load generator: sockets, registration, Redis and NATS framing,
// the send schedule of each load shape, the event loop and the checks on every delivery.
#include "engine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

#include "nats_framing.hpp"
#include "probe.hpp"
#include "proc.hpp"
#include "server/ipv4_text.hpp"

namespace loadgen {
namespace {

// The event loop never sleeps longer than this, so that a longer gap in its own
// timeline shows that it was held up: a stall of the generator.
constexpr u64 kMaxSleep = 1 * kMs;
constexpr u64 kStallMin = 1 * kMs;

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
  // The options hold an address ParseIPv4 has read (default 127.0.0.1).
  addr.sin_addr.s_addr = htonl(quorvane::ParseIPv4(host).value_or(0x7F000001));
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

// ---------------------------------------------------------------- NATS framing

// Reads one line, CRLF included, byte by byte (the handshake only); false on failure or a
// line over nats::kMaxLine.
bool read_line(int fd, std::string& line) {
  line.clear();
  char ch = 0;
  while (line.size() <= nats::kMaxLine) {
    if (!read_exact(fd, &ch, 1)) return false;
    line.push_back(ch);
    if (line.size() >= 2 && line.ends_with("\r\n")) return true;
  }
  return false;
}

// Connects as a NATS client: reads the server's INFO, sends CONNECT (no +OK acknowledgements,
// no pedantic checks), subscribes to the subject when `subscribe`, and waits for the PONG
// that answers a PING, which the server sends only after it has handled the lines before it.
int nats_client(const std::string& host, std::uint16_t port, bool subscribe) {
  const int fd = tcp_connect(host, port, 0);
  if (fd < 0) return -1;
  std::string line, hello(nats::kConnect);
  if (subscribe) hello += nats::kSubscribe;
  hello += nats::kPing;
  bool ok =
      read_line(fd, line) && line.starts_with("INFO ") && write_all(fd, hello.data(), hello.size());
  while (ok && read_line(fd, line) && line != nats::kPong) ok = line.starts_with("INFO ");
  if (!ok || line != nats::kPong) {
    close(fd);
    return -1;
  }
  set_nonblocking(fd);
  return fd;
}

// A well-mixed 64-bit function of x (splitmix64's finaliser), the same on every platform.
u64 mix(u64 x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The server's busiest thread over an interval and its other threads together, in % of one
// core, from per-thread CPU seconds read at its start and end; a thread that started within
// the interval counts from 0.
void split_thread_cpu(const std::map<pid_t, double>& before, const std::map<pid_t, double>& after,
                      Result& r) {
  if (after.empty() || r.seconds <= 0) return;
  double busiest = 0, all = 0;
  for (const auto& [tid, cpu] : after) {
    const auto was = before.find(tid);
    const double used = std::max(cpu - (was == before.end() ? 0.0 : was->second), 0.0);
    busiest = std::max(busiest, used);
    all += used;
  }
  r.busiest_thread_cpu = 100.0 * busiest / r.seconds;
  r.other_threads_cpu = 100.0 * (all - busiest) / r.seconds;
  r.threads = static_cast<int>(after.size());
}

// ---------------------------------------------------------------- the run

// game: relay connection, parsed; subscriber: the peer's subscription, parsed; publisher:
// the peer's replies, discarded (NATS's PINGs answered); sink: read and discarded (the
// stalled player).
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
  std::array<u8, 2 * nats::kMaxLine> carry{};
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
  void mark_dirty(Conn& c);
  void flush(Conn& c);
  void flush_dirty();
  void on_readable(Conn& c);
  std::size_t parse_game(Conn& c, const u8* buf, std::size_t have, u64 t);
  std::size_t parse_redis(Conn& c, const u8* buf, std::size_t have, u64 t);
  std::size_t parse_nats(Conn& c, const u8* buf, std::size_t have, u64 t);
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
  std::vector<u64> phases_;  // per sender, its offset into the tick
  std::vector<int> order_;   // senders by phase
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
    if (target_.peer()) {
      p.slot = static_cast<unsigned>(i + 1);
      const bool redis = target_.server == Server::redis;
      const int sub = redis ? redis_subscriber(opt_.host, target_.port)
                            : nats_client(opt_.host, target_.port, true);
      const int pub = redis ? tcp_connect(opt_.host, target_.port, 0)
                            : nats_client(opt_.host, target_.port, false);
      if (sub < 0 || pub < 0) {
        if (sub >= 0) close(sub);
        if (pub >= 0) close(pub);
        result_.error =
            std::string(redis ? "Redis" : "NATS") + " connection " + std::to_string(i) + " failed";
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
  if (!target_.peer())
    notices_expected_ = static_cast<u64>(scenario_.players) *
                        static_cast<u64>(2 * total - scenario_.players - 1) / 2;
  return true;
}

Result Run::execute() {
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) die("epoll_create1");
  const int n = scenario_.players;
  if (target_.peer() && scenario_.blaster) {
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
  // Who receives what: the relay skips the sender, the peers deliver to the sender's own
  // subscription as well; range groups limit the range-limited kinds.
  for (int i = 0; i < n; ++i) {
    Player& p = players_[static_cast<std::size_t>(i)];
    const int audience = scenario_.groups > 0 ? group_size[static_cast<std::size_t>(p.group)] : n;
    p.recipients = static_cast<u64>(target_.peer() ? audience : audience - 1);
    if (scenario_.closed_loop && i < scenario_.senders) {
      p.ring.assign(std::bit_ceil(static_cast<u32>(scenario_.window) * 2), 0);
    }
  }
  position_audience_ = static_cast<u64>(target_.peer() ? n : n - 1);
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
  phases_ = tick_phases(scenario_.shape, scenario_.senders, scenario_.rate_hz, scenario_.seed);
  order_.resize(phases_.size());
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<int>(i);
  std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) {
    return phases_[static_cast<std::size_t>(a)] < phases_[static_cast<std::size_t>(b)];
  });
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
  const auto threads0 = thread_cpu_s(target_.pid);
  const double own0 = self_cpu_s();

  pump(measure_to, true, [] { return false; });
  const u64 stop = now_ns();
  measure_end_ = stop;
  const auto cpu1 = process_cpu_s(target_.pid);
  result_.own_cpu = 100.0 * (self_cpu_s() - own0) /
                    (static_cast<double>(stop - measure_start_) / static_cast<double>(kSec));
  result_.seconds = static_cast<double>(stop - measure_start_) / static_cast<double>(kSec);
  if (cpu0 && cpu1) result_.server_cpu = 100.0 * (*cpu1 - *cpu0) / result_.seconds;
  split_thread_cpu(threads0, thread_cpu_s(target_.pid), result_);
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

// Ticked traffic: send number j is in tick j / senders and goes to the (j % senders)-th
// sender by phase, at that sender's phase into the tick.
u64 Run::send_due(u64 now) {
  const auto senders = static_cast<u64>(scenario_.senders);
  for (;;) {
    const auto sender = static_cast<std::size_t>(order_[send_index_ % senders]);
    const u64 due = traffic_start_ +
                    send_index_ / senders * kSec / static_cast<u64>(scenario_.rate_hz) +
                    phases_[sender];
    if (due > now) return due;
    if (in_window(now))
      result_.late_ms = std::max(result_.late_ms, static_cast<double>(now - due) / 1e6);
    Player& p = players_[sender];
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
    const std::string head =
        std::string(target_.server == Server::nats ? nats::kPublishHead : kPublishHead) +
        std::to_string(len) + "\r\n";
    c.out.insert(c.out.end(), head.begin(), head.end());
    c.out.insert(c.out.end(), msg, msg + len);
    c.out.push_back('\r');
    c.out.push_back('\n');
  } else {
    c.out.insert(c.out.end(), msg, msg + len);
  }
  mark_dirty(c);
}

// Puts a connection with new output on the list flush_dirty writes.
void Run::mark_dirty(Conn& c) {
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
      else if (target_.server == Server::nats && c.role != Role::sink)
        used = parse_nats(c, buf, have, t);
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

// NATS: MSGs on the subscription are delivered (the publisher's connection should have
// none), each PING is answered with a PONG, and a -ERR ends the stream's parsing.
std::size_t Run::parse_nats(Conn& c, const u8* buf, std::size_t have, u64 t) {
  const nats::Scan scan = nats::scan(buf, have, [&](const u8* p, std::size_t len) {
    if (c.role != Role::subscriber)
      ++result_.unexpected;
    else if (len < 2 || p[1] >= probe::kLength.size() || probe::kLength[p[1]] != len)
      ++result_.corrupt;
    else
      deliver(c, p, len, t);
  });
  for (int i = 0; i < scan.pings; ++i) {
    c.out.insert(c.out.end(), nats::kPong.begin(), nats::kPong.end());
    mark_dirty(c);
  }
  if (scan.failed) {
    std::fprintf(stderr, "loadgen: NATS connection of player %d: %s\n", c.player,
                 scan.error.c_str());
    ++result_.corrupt;
    c.desync = true;
    return have;
  }
  return scan.used;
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

}  // namespace

std::vector<u64> tick_phases(Shape shape, int senders, int rate_hz, u64 seed) {
  const u64 n = static_cast<u64>(std::max(senders, 0));
  const u64 tick = kSec / static_cast<u64>(std::max(rate_hz, 1));
  std::vector<u64> phases(n, 0);
  for (u64 i = 0; i < n; ++i) {
    if (shape == Shape::even)
      phases[i] = i * kSec / (static_cast<u64>(std::max(rate_hz, 1)) * n);
    else if (shape == Shape::random)
      phases[i] = mix(mix(seed ^ (n << 32)) + i) % tick;
  }
  return phases;
}

Result run_scenario(const Options& opt, const Endpoint& target, const Scenario& scenario) {
  Run run(opt, target, scenario);
  return run.execute();
}

}  // namespace loadgen
