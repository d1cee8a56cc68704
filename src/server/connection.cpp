#include "server/connection.hpp"

namespace quorvane {

Connection::Connection(asio::ip::tcp::socket s, std::uint64_t connection_id)
    : socket(std::move(s)), deadline(socket.get_executor()), id(connection_id) {}

void Connection::Abandon() {
  timed_out = true;
  asio::error_code ignored;
  socket.cancel(ignored);
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

void Connection::Close() {
  if (!open_) return;
  open_ = false;
  deadline.cancel();
  asio::error_code ignored;
  socket.close(ignored);
  out.clear();
  out.shrink_to_fit();
  out_begin = 0;
}

}  // namespace quorvane
