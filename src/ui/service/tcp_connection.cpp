#include "ui/service/tcp_connection.hpp"

// g++ 12 reports -Wmismatched-new-delete on the frame of a coroutine that
// awaits Asio's operations (the frame's sized operator delete against its
// operator new, both Asio's own): a false positive, silenced for this file
// only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quorvane::service {
namespace {

// Bytes asked of one read.
constexpr std::size_t kReadSize = 4096;

}  // namespace

TcpConnection::TcpConnection(Socket socket, std::uint32_t address, std::size_t buffer_limit)
    : stream_(std::move(socket)),
      timer_(stream_.get_executor()),
      address_(address),
      buffer_limit_(buffer_limit) {}

asio::awaitable<bool> TcpConnection::ReadMore() {
  // A reader refuses a message before buffer_limit_ bytes wait; a reader
  // that does not is not read for without end.
  const std::size_t held = buffer_.size();
  const std::size_t room = std::min(kReadSize, buffer_limit_ - std::min(held, buffer_limit_));
  if (room == 0 || stopped_) co_return false;
  buffer_.resize(held + room);
  error_code ec;
  const std::size_t n = co_await stream_.async_read_some(
      asio::buffer(buffer_.data() + held, room), asio::redirect_error(asio::use_awaitable, ec));
  buffer_.resize(held + (ec ? 0 : n));
  co_return !ec && !stopped_;
}

asio::awaitable<bool> TcpConnection::Write(std::string_view bytes,
                                           std::chrono::milliseconds limit) {
  return WriteWith(limit, [bytes](Stream& stream, auto token) {
    return asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), std::move(token));
  });
}

void TcpConnection::Close() {
  error_code ec;
  stream_.socket().shutdown(asio::socket_base::shutdown_send, ec);
  stream_.socket().close(ec);
}

void TcpConnection::Stop() {
  stopped_ = true;
  error_code ignored;
  stream_.socket().close(ignored);
  timer_.cancel();
}

}  // namespace quorvane::service
