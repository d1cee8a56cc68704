#pragma once
// Connection: one client's TCP connection and its outbound buffer.
//
// Owned through shared_ptr by the slot that holds it and by the coroutine
// that serves it; the socket is closed exactly once (Close), and every later
// operation on it fails harmlessly instead of touching a reused descriptor.
//
// Thread rule: confined to the server's I/O thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio.hpp>

#include "server/handler_memory.hpp"

namespace quorvane {

class UserTable;

class Connection {
 public:
  Connection(asio::ip::tcp::socket socket, std::uint64_t id);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes the socket once: pending reads and writes complete with an error.
  void Close();
  // Gives up a registration that took too long or must make room: marks it
  // timed out and makes its pending read or write fail.
  void Abandon();
  // True until Close.
  bool IsOpen() const { return open_; }
  // Bytes accepted for sending but not yet handed to the kernel.
  std::size_t Pending() const { return out.size() - out_begin; }

  asio::ip::tcp::socket socket;
  asio::steady_timer deadline;     // registration deadline
  const std::uint64_t id;          // unique per server run, for bookkeeping
  std::vector<std::uint8_t> out;   // outbound bytes; those before out_begin are sent
  std::size_t out_begin = 0;       // first unsent byte of out
  std::weak_ptr<UserTable> table;  // the table whose slot this connection holds
  int slot = -1;                   // that slot, or -1
  bool waiting_writable = false;   // the kernel buffer was full: a wait is pending
  bool dirty = false;              // queued for a flush (end of pass or paced)
  // Pacing state: the receiver may be flushed at once while the time is at
  // least this minus the burst allowance; each flush moves it one interval on.
  std::chrono::steady_clock::time_point flush_due{};
  bool registered = false;         // registration exchange succeeded
  bool close_after_flush = false;  // shut down sending once `out` is written
  bool timed_out = false;          // the registration deadline passed
  HandlerMemory read_memory;       // the session's read operation, started once per read

 private:
  bool open_ = true;
};

}  // namespace quorvane
