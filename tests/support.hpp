#pragma once
// Test support: a server on its own I/O thread bound to 127.0.0.1, an event
// collector, and a game client with bounded waits.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "platform/asio.hpp"

#include "protocol/registration.hpp"
#include "server/server.hpp"

namespace quorvane::test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Waits until done() holds, checking it every few milliseconds, for state
// that nothing signals (a file another process writes, a counter of another
// thread); false when the timeout passes first. Event collectors that can
// signal use their condition variable instead.
template <class Done>
bool WaitUntil(Done done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The version bytes of the float with these bits, little-endian.
inline Bytes VersionBytes(std::uint32_t bits) {
  return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
          static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
}

// 21 name bytes: the text, zero padded (cut at 21).
inline Bytes NameBytes(const std::string& name) {
  Bytes bytes(registration::kNameLength, 0);
  std::memcpy(bytes.data(), name.data(), std::min(name.size(), bytes.size()));
  return bytes;
}

// The two lines a server started on 127.0.0.1:port reports.
inline std::vector<std::string> LoopbackStartLines(std::uint16_t port) {
  const std::string p = std::to_string(port);
  return {"Server started on port " + p,
          "Players can reach this server at 127.0.0.1:" + p + " (on this machine only)."};
}

// Collects what the server reports; safe to read from the test thread.
class CollectingReport : public ReportTarget {
 public:
  void AddEvent(std::string text) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(text));
    changed_.notify_all();
  }
  void AddUserRow(int slot, std::string name) override {
    std::lock_guard lock(mutex_);
    rows_.emplace_back(slot, std::move(name));
    changed_.notify_all();
  }
  void RemoveUserRow(int slot, std::string) override {
    std::lock_guard lock(mutex_);
    std::erase_if(rows_, [slot](const auto& row) { return row.first == slot; });
    changed_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::pair<int, std::string>> Rows() {
    std::lock_guard lock(mutex_);
    return rows_;
  }
  // Waits until an event equal to text has been reported.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::find(events_.begin(), events_.end(), text) != events_.end();
    });
  }
  // Waits until at least n events have been reported.
  bool WaitEvents(std::size_t n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  // Waits until the user list holds n rows.
  bool WaitRows(std::size_t n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return rows_.size() == n; });
  }
  // Waits until an event containing part has been reported.
  bool WaitForPart(const std::string& part, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (e.find(part) != std::string::npos) return true;
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::pair<int, std::string>> rows_;
};

// A running server on 127.0.0.1 with an ephemeral port.
class TestServer {
 public:
  explicit TestServer(int users, ServerLimits limits = DefaultLimits()) {
    limits.bind_address = "127.0.0.1";
    server_ = std::make_unique<CServer>(io_, limits);
    server_->SetWindow(&report);
    thread_ = std::thread([this] { io_.run(); });
    port = RunOnIo([&, limits] {
      CServer started(io_, 0, users, &report, limits);
      server_->CopyFrom(started);
      server_->SetUserCount(users);
      server_->StartAccepting();
      return server_->LocalPort();
    });
  }
  ~TestServer() { StopAll(); }

  template <typename F>
  std::uint16_t RunOnIo(F fn) {
    std::promise<std::uint16_t> result;
    asio::post(io_, [&] { result.set_value(fn()); });
    return result.get_future().get();
  }

  static ServerLimits DefaultLimits() {
    ServerLimits limits;
    limits.registration_deadline = 2s;
    limits.shutdown_grace = 500ms;
    return limits;
  }

  // Runs fn on the I/O thread and returns its result.
  template <typename F>
  auto Run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // Program end: shutdown notice, then the connections close. Fails the
  // test when that takes longer than 5 s.
  void Shutdown() {
    auto done = std::make_shared<std::promise<void>>();
    asio::post(io_, [this, done] { server_->Shutdown([done] { done->set_value(); }); });
    EXPECT_EQ(done->get_future().wait_for(5s), std::future_status::ready)
        << "the server's shutdown did not finish within 5 s";
  }

  void StopAll() {
    if (!thread_.joinable()) return;
    work_.reset();
    asio::post(io_, [this] { server_->Shutdown([this] { io_.stop(); }); });
    thread_.join();
    server_.reset();
  }

  CServer& server() { return *server_; }
  asio::io_context& io() { return io_; }

  CollectingReport report;
  std::uint16_t port = 0;

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<CServer> server_;
  std::thread thread_;
};

// A game client with its own io_context; every wait is bounded.
class Client {
 public:
  // Connects to 127.0.0.1:port from `from` (another loopback address lets a
  // test be a different client address).
  explicit Client(std::uint16_t port, int receive_buffer = 0, const char* from = nullptr) {
    socket_.open(asio::ip::tcp::v4());
    if (receive_buffer > 0) {
      socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    if (from != nullptr) socket_.bind({asio::ip::make_address_v4(from), 0});
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }

  void Write(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void Write(const std::uint8_t* data, std::size_t n) {
    asio::write(socket_, asio::buffer(data, n));
  }

  // Reads exactly n bytes or fewer when the timeout passes or the peer closes.
  Bytes Read(std::size_t n, std::chrono::milliseconds timeout = 3s) {
    return Bounded(n, timeout, [this](Bytes& bytes, auto handler) {
      asio::async_read(socket_, asio::buffer(bytes), asio::transfer_exactly(bytes.size()),
                       std::move(handler));
    });
  }

  // Whatever arrives first (up to max bytes) within the timeout.
  Bytes ReadSome(std::size_t max, std::chrono::milliseconds timeout = 3s) {
    return Bounded(max, timeout, [this](Bytes& bytes, auto handler) {
      socket_.async_read_some(asio::buffer(bytes), std::move(handler));
    });
  }

  // True when the peer closes (EOF or reset) within the timeout; bytes that
  // arrive before are collected into *rest.
  bool WaitClosed(std::chrono::milliseconds timeout = 3s, Bytes* rest = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      Bytes more = Read(1, std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now()));
      if (more.empty()) return closed_;
      if (rest) rest->insert(rest->end(), more.begin(), more.end());
    }
    return false;
  }

  // Nothing arrives within the time given.
  bool Silent(std::chrono::milliseconds timeout = 200ms) {
    return Read(1, timeout).empty() && !closed_;
  }

  // Runs the whole registration exchange; returns the slot byte (or -1).
  int Register(const std::string& name, Bytes* capacity = nullptr) {
    Bytes slot = Read(1);
    if (slot.size() != 1 || slot[0] == registration::kFullMarker) return -1;
    Write(VersionBytes(0x3DCCCCCD));
    Bytes cap = Read(5);
    if (capacity) *capacity = cap;
    if (cap.size() != 5) return -1;
    Write(NameBytes(name));
    return slot[0];
  }

  asio::ip::tcp::socket& socket() { return socket_; }
  bool closed() const { return closed_; }

 private:
  // Runs one read started by start(buffer, handler) for at most timeout;
  // returns the bytes it delivered.
  template <typename Start>
  Bytes Bounded(std::size_t size, std::chrono::milliseconds timeout, Start start) {
    Bytes bytes(size);
    std::size_t got = 0;
    bool done = false;
    start(bytes, [&](const error_code& ec, std::size_t k) {
      got = k;
      done = true;
      closed_ = closed_ || (ec && ec != asio::error::operation_aborted);
    });
    io_.restart();
    io_.run_for(timeout);
    if (!done) {
      socket_.cancel();
      io_.restart();
      io_.run();
    }
    bytes.resize(got);
    return bytes;
  }

  asio::io_context io_{1};
  asio::ip::tcp::socket socket_{io_};
  bool closed_ = false;
};

// A message of the given kind and length with a recognisable body.
inline Bytes Message(std::uint8_t slot, std::uint8_t kind, std::size_t length,
                     std::uint8_t fill = 0xA5) {
  Bytes m(length, fill);
  m[0] = slot;
  m[1] = kind;
  return m;
}

inline Bytes Position(std::uint8_t slot, float x, float y, float z, std::uint8_t kind = 1) {
  Bytes m(14, 0);
  m[0] = slot;
  m[1] = kind;
  std::memcpy(&m[2], &x, 4);
  std::memcpy(&m[6], &y, 4);
  std::memcpy(&m[10], &z, 4);
  return m;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The body of an HTTP answer from 127.0.0.1:port ("" without one).
inline std::string HttpBody(std::uint16_t port, const std::string& method,
                            const std::string& target, const std::string& headers = "",
                            const std::string& body = "") {
  Client http(port);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" +
                              headers + "Content-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  http.Write(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  Bytes answer;
  if (!http.WaitClosed(5s, &answer)) return "";
  const std::string text(answer.begin(), answer.end());
  const std::size_t at = text.find("\r\n\r\n");
  return at == std::string::npos ? "" : text.substr(at + 4);
}

}  // namespace quorvane::test
