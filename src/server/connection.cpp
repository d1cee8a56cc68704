/*
 * Connection's state moves and its two ends. Abandon makes pending operations fail but leaves the
 * socket open. Close closes the socket exactly once.
 */
#include "server/connection.hpp"

#include "server/io_thread.hpp"

namespace quorvane {

Connection::Connection(Socket s, std::uint64_t connection_id)
    : socket(std::move(s)), deadline(socket.get_executor()), id(connection_id) {}

void Connection::SetState(ConnState next) {
  QUORVANE_CHECK(state_ != ConnState::kClosed && next != ConnState::kClosed);
  // States only advance in enum order: registering, registered, draining.
  QUORVANE_CHECK(static_cast<int>(next) >= static_cast<int>(state_));
  state_ = next;
}

void Connection::Abandon() {
  abandoned = true;
  error_code ignored;
  socket.cancel(ignored);
  socket.shutdown(Socket::shutdown_both, ignored);
}

void Connection::Close() {
  if (state_ == ConnState::kClosed) return;
  // Set first, so any repeated Close returns early.
  state_ = ConnState::kClosed;
  deadline.cancel();
  error_code ignored;
  socket.close(ignored);
  out.Release();
}

}  // namespace quorvane
