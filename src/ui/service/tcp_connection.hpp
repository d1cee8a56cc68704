#pragma once
// TcpConnection: one connection of a TcpService (the status page's or the
// remote console's), all its protocol needs of a socket: it reads one
// message at a time through the protocol's reader within a size limit and
// deadlines, writes within a deadline, waits for a result from another
// thread (a key derivation, a command's answer), and closes. It knows
// nothing of the bytes' meaning.
//
// A reader is any class with `enum class Result { good, bad, indeterminate }`
// and `Result Feed(std::string_view bytes, std::size_t& used)`: it parses
// from the front of what the connection holds unread, says how many bytes it
// took (the rest stays held: more of this message or the next one), and
// refuses a message before `buffer_limit` bytes wait unparsed.
//
// Thread rule: every member on the service's I/O thread; the deliver
// function that Await hands out may be called on any thread.

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/core.hpp>

#include "platform/asio.hpp"

namespace quorvane::service {

template <class R>
concept MessageReader = requires(R reader, std::string_view bytes, std::size_t& used) {
  { reader.Feed(bytes, used) } -> std::same_as<typename R::Result>;
  R::Result::good;
  R::Result::bad;
  R::Result::indeterminate;
};

// How long one message may take to arrive.
struct ReadTimes {
  // With nothing held: how long the message may take to begin (its first
  // byte); none: `whole` counts from the call.
  std::optional<std::chrono::milliseconds> first_byte;
  // From its first byte (or the call, see above), the message must be whole.
  std::chrono::milliseconds whole{10000};
};

class TcpConnection {
 public:
  using Stream =
      boost::beast::basic_stream<asio::ip::tcp, Executor, boost::beast::unlimited_rate_policy>;

  // address: the client's IPv4 address (host order); buffer_limit: the most
  // bytes held unread.
  TcpConnection(Socket socket, std::uint32_t address, std::size_t buffer_limit);
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // The client's address (host order).
  std::uint32_t address() const { return address_; }
  // True once Stop ran: the protocol ends its work.
  bool stopped() const { return stopped_; }
  // The connection's executor (the I/O thread).
  Executor executor() { return stream_.get_executor(); }

  // Reads one message into reader: good or bad as the reader says;
  // indeterminate when the connection ended (closed, timed out, stopped)
  // first. Bytes beyond the message stay held for the next Read.
  template <MessageReader Reader>
  asio::awaitable<typename Reader::Result> Read(Reader& reader, ReadTimes times);
  // Writes `bytes` within `limit`; false when the connection ended first.
  asio::awaitable<bool> Write(std::string_view bytes, std::chrono::milliseconds limit);
  // Writes within `limit` through write(stream, token) (Beast's HTTP
  // writer, say); false when the connection ended first.
  template <class WriteOp>
  asio::awaitable<bool> WriteWith(std::chrono::milliseconds limit, WriteOp write);
  // Calls start(deliver), which hands deliver to work on any thread and
  // returns false when it could not start it; then waits until deliver
  // brings a value, `limit` (if any) passes, or Stop. The value, or nothing
  // (not started, out of time, stopped). A deliver called after the wait
  // ended, or after the connection is gone, is left alone.
  template <class T>
  asio::awaitable<std::optional<T>> Await(std::function<bool(std::function<void(T)> deliver)> start,
                                          std::optional<std::chrono::milliseconds> limit);

  // Shuts down sending and closes the socket (the end of a served connection).
  void Close();
  // Closes the socket and cancels a wait; the protocol's work ends soon after.
  void Stop();

 private:
  // Reads what arrives (within the room left) onto the held bytes; false
  // when the connection ended or no room is left.
  asio::awaitable<bool> ReadMore();

  Stream stream_;
  Timer timer_;  // Await's wait
  std::uint32_t address_;
  std::size_t buffer_limit_;
  std::string buffer_;  // read, not yet taken by a reader
  bool stopped_ = false;
};

template <MessageReader Reader>
asio::awaitable<typename Reader::Result> TcpConnection::Read(Reader& reader, ReadTimes times) {
  using Result = typename Reader::Result;
  if (times.first_byte && buffer_.empty()) {
    stream_.expires_after(*times.first_byte);
    if (!co_await ReadMore()) co_return Result::indeterminate;
  }
  stream_.expires_after(times.whole);
  for (;;) {
    std::size_t used = 0;
    const Result result = reader.Feed(buffer_, used);
    buffer_.erase(0, std::min(used, buffer_.size()));
    if (result != Result::indeterminate) co_return result;
    if (!co_await ReadMore()) co_return Result::indeterminate;
  }
}

template <class WriteOp>
asio::awaitable<bool> TcpConnection::WriteWith(std::chrono::milliseconds limit, WriteOp write) {
  error_code ec;
  stream_.expires_after(limit);
  co_await write(stream_, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && !stopped_;
}

template <class T>
asio::awaitable<std::optional<T>> TcpConnection::Await(
    std::function<bool(std::function<void(T)> deliver)> start,
    std::optional<std::chrono::milliseconds> limit) {
  // The value comes back through a handler that cancels timer_; it holds
  // only a weak reference, so a wait that ended meanwhile is left alone.
  // Delivered on the connection's thread, it runs at once: the waiter's
  // resumption is then queued before anything the deliverer posts next
  // (the password gate's end of the address's check comes after the
  // waiter has counted the result).
  struct Waited {
    std::optional<T> value;
    Timer* timer = nullptr;
  };
  const auto waited = std::make_shared<Waited>();
  waited->timer = &timer_;
  if (limit) {
    timer_.expires_after(*limit);
  } else {
    timer_.expires_at(Timer::time_point::max());
  }
  const bool started =
      start([executor = executor(), weak = std::weak_ptr<Waited>(waited)](T value) {
        asio::dispatch(executor, [weak, value = std::move(value)]() mutable {
          if (const auto held = weak.lock()) {
            held->value = std::move(value);
            held->timer->cancel();
          }
        });
      });
  if (!started) co_return std::nullopt;
  error_code ec;
  if (!waited->value && !stopped_) {
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::move(waited->value);
}

}  // namespace quorvane::service
