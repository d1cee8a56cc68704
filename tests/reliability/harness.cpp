/*
 * Gives reliability tests raw TCP clients and traffic checkers for a relay. RawClient wraps a
 * non-blocking loopback socket with deadline-bound sends and reads and the slot handshake.
 * TrafficMessage builds numbered, time-stamped, patterned messages, and StreamChecker parses them
 * back out of a byte stream, checking framing, per-sender order and content. PlayerPool registers
 * several RawClients and runs a receiver thread that feeds each socket's bytes to its own checker
 * and, after Start, a sender thread that sends from every client at a fixed rate, with counters
 * shared under one mutex. ReadProcess samples a process's CPU time, threads, resident memory and
 * open descriptors from /proc.
 */
#include "harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "protocol/registration.hpp"
#include "protocol/wire.hpp"

namespace quorvane::reliability {

// Only a whole positive decimal counts; "12x", "0", "-3" or an unset variable give fallback.
long EnvCount(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return (end != nullptr && *end == '\0' && value > 0) ? value : fallback;
}

// Nanoseconds on Clock; stamps written by TrafficMessage are subtracted from this on receipt, so
// sender and receiver must read the same clock.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Tagged like gtest output and flushed at once, so figures stay in order with the test log.
void Figure(const std::string& line) {
  std::printf("[  figure  ] %s\n", line.c_str());
  std::fflush(stdout);
}

namespace {

// Clamped to 0..1,000,000 ms so the value fits poll's int timeout; a passed deadline gives 0.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
}

// Any event, error or hangup included, counts as ready; EINTR retries with the time recomputed
// from the deadline.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Writes all bytes to a non-blocking socket within the time left.
bool SendAllFd(int fd, const std::uint8_t* data, std::size_t n, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t k = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
    if (k > 0) {
      done += static_cast<std::size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool IsTrafficKind(std::uint8_t kind) {
  return std::find(kAllTrafficKinds.begin(), kAllTrafficKinds.end(), kind) !=
         kAllTrafficKinds.end();
}

// Deterministic filler a receiver can recompute; e.g. sequence 1, slot 2, kind 3, index 6 gives
// 131 + 34 + 87 + 42 = 294, stored as 38.
std::uint8_t PatternByte(std::uint8_t slot, std::uint8_t kind, std::uint32_t sequence,
                         std::size_t index) {
  return static_cast<std::uint8_t>(sequence * 131u + slot * 17u + kind * 29u +
                                   static_cast<unsigned>(index) * 7u);
}

}  // namespace

// ---------------------------------------------------------------------------
// RawClient

RawClient::RawClient(std::uint16_t port, int receive_buffer, std::uint32_t source) {
  // fd_ stays -1 on any failure, which makes Send fail and reads return nothing.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The receive buffer is set before connect so it bounds the window the connection starts with.
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  // source is a host-order local IPv4 address; 0 leaves the choice to the kernel.
  if (source != 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // connect runs while the socket is still blocking; non-blocking mode is switched on only
  // afterwards.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

// closed_ travels with the descriptor; the source's fd_ of -1 keeps its destructor from closing
// it.
RawClient::RawClient(RawClient&& other) noexcept : fd_(other.fd_), closed_(other.closed_) {
  other.fd_ = -1;
}

RawClient& RawClient::operator=(RawClient&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    closed_ = other.closed_;
    other.fd_ = -1;
  }
  return *this;
}

RawClient::~RawClient() {
  Close();
}

bool RawClient::Send(const std::uint8_t* data, std::size_t n, milliseconds timeout) {
  if (fd_ < 0) return false;
  return SendAllFd(fd_, data, n, Clock::now() + timeout);
}

// Keeps reading until n bytes arrive, the deadline passes or the peer closes; the result may be
// short.
Bytes RawClient::Read(std::size_t n, milliseconds timeout) {
  Bytes bytes;
  const auto deadline = Clock::now() + timeout;
  while (bytes.size() < n &&
         ReadSome(bytes, n - bytes.size(), milliseconds(RemainingMs(deadline))) > 0) {
  }
  return bytes;
}

// Grows into by max, receives at most once into that space and trims back to what arrived; 0 means
// timeout, close or error, and the last two set closed_.
std::size_t RawClient::ReadSome(Bytes& into, std::size_t max, milliseconds timeout) {
  if (fd_ < 0 || closed_ || max == 0) return 0;
  const auto deadline = Clock::now() + timeout;
  const std::size_t old = into.size();
  into.resize(old + max);
  for (;;) {
    const ssize_t k = ::recv(fd_, into.data() + old, max, 0);
    if (k > 0) {
      into.resize(old + static_cast<std::size_t>(k));
      return static_cast<std::size_t>(k);
    }
    if (k == 0) {
      closed_ = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (WaitReady(fd_, POLLIN, deadline)) continue;
      break;
    }
    closed_ = true;  // reset or another error: the connection is gone
    break;
  }
  into.resize(old);
  return 0;
}

// Reads until the peer closes or time runs out, discarding the bytes unless rest collects them;
// returns whether the close was seen.
bool RawClient::WaitClosed(milliseconds timeout, Bytes* rest) {
  const auto deadline = Clock::now() + timeout;
  Bytes scratch;
  Bytes& into = rest != nullptr ? *rest : scratch;
  while (!closed_ && RemainingMs(deadline) > 0) {
    ReadSome(into, 65536, milliseconds(RemainingMs(deadline)));
    if (rest == nullptr) scratch.clear();
  }
  return closed_;
}

// Handshake in order: one slot byte (kFullMarker means no slot), send the version bits, read the
// capacity block, send the 21-byte name. Returns the slot or -1, and capacity gets whatever
// arrived even when short.
int RawClient::Register(const Bytes& name21, Bytes* capacity, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const Bytes slot = Read(1, milliseconds(RemainingMs(deadline)));
  if (slot.size() != 1 || slot[0] == registration::kFullMarker) return -1;
  if (!Send(VersionBytes(registration::kServerVersionBits), milliseconds(RemainingMs(deadline)))) {
    return -1;
  }
  const Bytes cap = Read(registration::kCapacityLength, milliseconds(RemainingMs(deadline)));
  if (capacity != nullptr) *capacity = cap;
  if (cap.size() != registration::kCapacityLength) return -1;
  if (!Send(name21, milliseconds(RemainingMs(deadline)))) return -1;
  return slot[0];
}

void RawClient::Reset() {
  if (fd_ < 0) return;
  // Linger on with a zero timeout makes close reset the connection instead of a normal shutdown.
  const linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Close();
}

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------------------
// Traffic

Bytes TrafficMessage(std::uint8_t slot, std::uint8_t kind, std::uint32_t sequence,
                     std::int64_t sent_ns) {
  // Kinds without a known length fall back to 6 bytes.
  const std::size_t length = wire::KindLength(kind).value_or(6);
  Bytes m(length, 0);
  m[0] = slot;
  m[1] = kind;
  // The sequence is copied in host byte order; StreamChecker reads it back the same way.
  std::memcpy(&m[2], &sequence, 4);
  std::size_t body = 6;
  // Kinds of 14 bytes or more carry the send time at offset 6; the rest after the stamp is pattern
  // bytes.
  if (length >= 14) {
    std::memcpy(&m[6], &sent_ns, 8);
    body = 14;
  }
  for (std::size_t i = body; i < length; ++i) m[i] = PatternByte(slot, kind, sequence, i);
  return m;
}

// Prefixes the envelope byte and the target slot; e.g. a 6-byte message becomes 8 bytes.
Bytes Envelope(std::uint8_t target, const Bytes& message) {
  Bytes e(message.size() + 2);
  e[0] = wire::kEnvelopeByte;
  e[1] = target;
  std::copy(message.begin(), message.end(), e.begin() + 2);
  return e;
}

// Every problem is counted, but only the first five texts are kept.
void StreamChecker::Problem(std::string text) {
  ++problems_;
  if (problem_texts_.size() < 5) problem_texts_.push_back(std::move(text));
}

void StreamChecker::Feed(const std::uint8_t* data, std::size_t n) {
  bytes_ += n;
  pending_.insert(pending_.end(), data, data + n);
  std::size_t pos = 0;
  // Consumes whole messages from pending_; a partial one stays for the next Feed.
  while (pending_.size() - pos >= 2) {
    const std::uint8_t* m = pending_.data() + pos;
    const std::size_t waiting = pending_.size() - pos;
    // Once the shutdown notice was seen, any further bytes are a problem and are dropped.
    if (quit_seen_) {
      Problem("bytes after the shutdown notice");
      pos = pending_.size();
      break;
    }
    // The notice is four bytes beginning with the envelope and quit bytes; it must match
    // kShutdownNotice exactly.
    if (m[0] == wire::kEnvelopeByte && m[1] == wire::kQuitByte) {
      if (waiting < 4) break;
      if (std::memcmp(m, wire::kShutdownNotice.data(), 4) != 0) Problem("torn shutdown notice");
      quit_seen_ = true;
      pos += 4;
      continue;
    }
    const auto length = wire::KindLength(m[1]);
    if (!length) {
      // The offset is counted from the start of the whole stream; e.g. 100 bytes fed, 10 pending
      // and pos 4 gives 94.
      Problem("kind byte " + std::to_string(m[1]) + " at stream offset " +
              std::to_string(bytes_ - (pending_.size() - pos)) + ": the stream is torn");
      pos = pending_.size();  // no way to find the next message
      break;
    }
    if (waiting < *length) break;
    Handle(m, *length);
    pos += *length;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
}

void StreamChecker::Handle(const std::uint8_t* m, std::size_t n) {
  const std::uint8_t kind = m[1];
  // Departures record the slot byte.
  if (kind == wire::kKindDeparture) {
    departures_.push_back(m[0]);
    return;
  }
  if (kind == wire::kKindText) {
    int slot = 0;
    char text[wire::kTextLength] = {};
    std::memcpy(text, m + 2, n - 2);
    // Only slot 0 may send text, and only the connect notice; its number is the slot that joined.
    if (m[0] == 0 && std::sscanf(text, "User %d connected.", &slot) == 1) {
      connects_.push_back(slot);
    } else {
      Problem("unexpected text message");
    }
    return;
  }
  if (!IsTrafficKind(kind)) {
    Problem("unexpected kind " + std::to_string(kind) + " from slot " + std::to_string(m[0]));
    return;
  }
  const std::uint8_t sender = m[0];
  std::uint32_t sequence = 0;
  std::memcpy(&sequence, m + 2, 4);
  std::size_t body = 6;
  // Latency is receive time minus the embedded stamp.
  if (n >= 14) {
    std::int64_t sent = 0;
    std::memcpy(&sent, m + 6, 8);
    latencies_.push_back(NowNs() - sent);
    body = 14;
  }
  // Stops at the first mismatching byte, so a torn message gives one problem.
  for (std::size_t i = body; i < n; ++i) {
    if (m[i] != PatternByte(sender, kind, sequence, i)) {
      Problem("message " + std::to_string(sequence) + " from slot " + std::to_string(sender) +
              " is torn at byte " + std::to_string(i));
      break;
    }
  }
  auto found = next_.find(sender);
  if (found == next_.end()) {
    // A sender's first message is due at 0, unless late_join_ accepts whatever sequence arrives
    // first.
    const std::uint32_t first = late_join_ ? sequence : 0;
    found = next_.emplace(sender, first).first;
  }
  if (sequence != found->second) {
    Problem("from slot " + std::to_string(sender) + ": sequence " + std::to_string(sequence) +
            " where " + std::to_string(found->second) + " was due (lost or reordered)");
  }
  // The expectation resyncs after a mismatch, so one gap is reported once.
  found->second = sequence + 1;
  ++total_traffic_;
}

// Next sequence due, which equals the count received when counting began at 0.
std::uint32_t StreamChecker::Received(std::uint8_t sender) const {
  const auto found = next_.find(sender);
  return found == next_.end() ? 0 : found->second;
}

std::vector<std::int64_t> StreamChecker::TakeLatencies() {
  std::vector<std::int64_t> out;
  out.swap(latencies_);
  return out;
}

// Nearest-rank by floor(q × (n − 1)); e.g. with 101 samples p99 is index 99. Values go from ns to
// ms.
std::string LatencySummary(std::vector<std::int64_t> samples) {
  if (samples.empty()) return "no samples";
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    const auto i = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
    return static_cast<double>(samples[i]) / 1e6;
  };
  char text[160];
  std::snprintf(text, sizeof text, "p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu messages)", at(0.5),
                at(0.99), at(1.0), samples.size());
  return text;
}

// ---------------------------------------------------------------------------
// PlayerPool

PlayerPool::PlayerPool(std::uint16_t port, Options options) : options_(std::move(options)) {
  // Players register one after another; the first failure stops the loop, leaving a smaller pool.
  for (int i = 0; i < options_.players; ++i) {
    RawClient client(port);
    const int slot = client.Register(options_.name_prefix + std::to_string(i + 1));
    if (slot < 0) return;
    clients_.push_back(std::move(client));
    slots_.push_back(slot);
  }
  checkers_.resize(clients_.size());
  peer_closed_.assign(clients_.size(), false);
  sent_.assign(clients_.size(), 0);
  receiver_ = std::thread([this] { ReceiveLoop(); });
  // Each player is a delivery target once the others have its connect notice.
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && !ready_) {
    {
      std::lock_guard lock(mutex_);
      bool all = true;
      for (std::size_t i = 0; i < checkers_.size() && all; ++i) {
        const auto& seen = checkers_[i].connect_notices();
        for (std::size_t j = i + 1; j < slots_.size() && all; ++j) {
          all = std::find(seen.begin(), seen.end(), slots_[j]) != seen.end();
        }
      }
      ready_ = all;
    }
    if (!ready_) std::this_thread::sleep_for(10ms);
  }
}

PlayerPool::~PlayerPool() {
  Close();
}

void PlayerPool::Start() {
  // exchange keeps a second Start from starting a second sender thread.
  if (sending_.exchange(true)) return;
  sender_ = std::thread([this] { SendLoop(); });
}

void PlayerPool::Stop() {
  sending_ = false;
  if (sender_.joinable()) sender_.join();
}

void PlayerPool::SendLoop() {
  // e.g. rate_hz 50 gives a 20 ms tick; rates below 1 count as 1.
  const auto tick = std::chrono::nanoseconds(1000000000LL / std::max(1, options_.rate_hz));
  auto next = Clock::now();
  while (sending_) {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      std::uint32_t sequence = 0;
      {
        std::lock_guard lock(mutex_);
        // Closed peers are skipped; the sequence is read under the lock and the send happens
        // outside it.
        if (peer_closed_[i]) continue;
        sequence = sent_[i];
      }
      // Kinds cycle through options_.kinds by sequence.
      const std::uint8_t kind = options_.kinds[sequence % options_.kinds.size()];
      const Bytes m = TrafficMessage(static_cast<std::uint8_t>(slots_[i]), kind, sequence, NowNs());
      // sent_ grows only after a complete send, so Drain and Lost compare against fully sent
      // messages.
      if (SendAllFd(clients_[i].fd(), m.data(), m.size(), Clock::now() + 2s)) {
        std::lock_guard lock(mutex_);
        ++sent_[i];
      } else {
        ++send_failures_;
      }
    }
    // sleep_until on a fixed schedule lets late rounds catch up without the rate drifting.
    next += tick;
    std::this_thread::sleep_until(next);
  }
}

void PlayerPool::ReceiveLoop() {
  std::vector<pollfd> fds(clients_.size());
  std::vector<std::uint8_t> buffer(65536);
  while (receiving_) {
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        // A negative fd makes poll ignore a closed peer.
        fds[i] = {peer_closed_[i] ? -1 : clients_[i].fd(), POLLIN, 0};
      }
    }
    // The 50 ms timeout lets the loop notice receiving_ turning false.
    const int r = ::poll(fds.data(), fds.size(), 50);
    if (r <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // At most four reads per ready socket per pass, so one busy socket cannot starve the rest.
      for (int round = 0; round < 4; ++round) {
        const ssize_t k = ::recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        std::lock_guard lock(mutex_);
        if (k > 0) {
          checkers_[i].Feed(buffer.data(), static_cast<std::size_t>(k));
          continue;
        }
        // Zero bytes or a hard error marks the peer closed; EAGAIN or EINTR just ends this
        // socket's turn.
        if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          peer_closed_[i] = true;
        }
        break;
      }
    }
  }
}

// True once every open receiver has received from every other sender at least what that sender
// sent; closed receivers are skipped.
bool PlayerPool::Drain(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      bool all = true;
      for (std::size_t r = 0; r < clients_.size() && all; ++r) {
        if (peer_closed_[r]) continue;
        for (std::size_t s = 0; s < clients_.size() && all; ++s) {
          if (s == r) continue;
          all = checkers_[r].Received(static_cast<std::uint8_t>(slots_[s])) >= sent_[s];
        }
      }
      if (all) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<std::int64_t> PlayerPool::TakeLatencies() {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> all;
  for (auto& c : checkers_) {
    auto some = c.TakeLatencies();
    all.insert(all.end(), some.begin(), some.end());
  }
  return all;
}

std::uint64_t PlayerPool::Sent() const {
  std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  for (auto n : sent_) total += n;
  return total;
}

// Sums shortfall over every ordered pair of players, closed receivers included.
std::uint64_t PlayerPool::Lost() const {
  std::lock_guard lock(mutex_);
  std::uint64_t lost = 0;
  for (std::size_t r = 0; r < clients_.size(); ++r) {
    for (std::size_t s = 0; s < clients_.size(); ++s) {
      if (s == r) continue;
      const std::uint32_t got = checkers_[r].Received(static_cast<std::uint8_t>(slots_[s]));
      if (got < sent_[s]) lost += sent_[s] - got;
    }
  }
  return lost;
}

int PlayerPool::ClosedCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(peer_closed_.begin(), peer_closed_.end(), true));
}

std::size_t PlayerPool::Problems() {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (auto& c : checkers_) total += c.problems();
  return total;
}

std::string PlayerPool::ProblemText() {
  std::lock_guard lock(mutex_);
  std::string text;
  for (std::size_t i = 0; i < checkers_.size(); ++i) {
    for (const auto& p : checkers_[i].problem_texts()) {
      text += "player in slot " + std::to_string(slots_[i]) + ": " + p + "\n";
    }
  }
  return text;
}

// The sender stops first, then the receiver, and only then are sockets closed, so neither thread
// touches a closed descriptor.
void PlayerPool::Close() {
  Stop();
  receiving_ = false;
  if (receiver_.joinable()) receiver_.join();
  for (auto& c : clients_) c.Close();
}

std::optional<ProcessReading> ReadProcess(pid_t pid) {
  ProcessReading reading;
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string stat = ReadWholeFile(dir + "/stat");
  // The command name in parentheses may hold spaces, so parsing starts after the last ')' and the
  // space after it.
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string field;
  // Fields after the name start with the state (field 3); utime and stime
  // are fields 14 and 15.
  std::vector<std::string> values;
  while (fields >> field) values.push_back(field);
  // values[0] is field 3, so utime and stime (fields 14 and 15) are values[11] and values[12], in
  // clock ticks.
  if (values.size() < 13) return std::nullopt;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  reading.cpu_seconds = (std::stod(values[11]) + std::stod(values[12])) / ticks;

  std::istringstream status(ReadWholeFile(dir + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // Threads is a count; VmRSS is in kiB.
    if (line.rfind("Threads:", 0) == 0) reading.threads = std::atoi(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) reading.rss_kib = std::atol(line.c_str() + 6);
  }
  if (DIR* d = ::opendir((dir + "/fd").c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      // Every entry except "." and ".." is one open descriptor.
      if (entry->d_name[0] != '.') ++reading.descriptors;
    }
    ::closedir(d);
  }
  return reading;
}

}  // namespace quorvane::reliability
