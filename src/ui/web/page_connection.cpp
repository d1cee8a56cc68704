#include "ui/web/page_connection.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include <boost/beast/http.hpp>

// g++ 12 reports -Wmismatched-new-delete on the frame of a coroutine that
// awaits Beast's composed operations (the frame's sized operator delete
// against its operator new, both Asio's own): a false positive, silenced
// for this file only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quorvane::web {
namespace {

namespace http = boost::beast::http;

// Bytes asked of one read.
constexpr std::size_t kReadSize = 4096;

}  // namespace

PageConnection::PageConnection(Socket socket, std::uint32_t address, ConnectionDeadlines deadlines,
                               RequestHandler& handler, PasswordGate& gate)
    : stream_(std::move(socket)),
      timer_(stream_.get_executor()),
      address_(address),
      deadlines_(deadlines),
      handler_(handler),
      gate_(gate),
      buffer_(kBufferLimit) {}

asio::awaitable<void> PageConnection::Run() {
  try {
    co_await Serve();
  } catch (const std::exception&) {
    // Nothing a client sends may end the relay: the connection just ends.
  }
  error_code ec;
  stream_.socket().shutdown(asio::socket_base::shutdown_send, ec);
  stream_.socket().close(ec);
}

void PageConnection::Stop() {
  stopped_ = true;
  error_code ignored;
  stream_.socket().close(ignored);
  timer_.cancel();
}

std::uint32_t PageConnection::address() const {
  return address_;
}

asio::awaitable<void> PageConnection::Serve() {
  for (bool first = true; !stopped_; first = false) {
    RequestReader reader;
    const RequestReader::Result read = co_await Read(reader, first);
    if (read == RequestReader::Result::indeterminate || stopped_) co_return;
    std::optional<HttpResponse> response;
    if (read == RequestReader::Result::bad) {
      response = handler_.Unreadable(reader.refusal(), reader.why(), address_);
    } else {
      response = co_await Answer(reader.Release());
      if (!response || stopped_) co_return;
    }
    const bool keep_alive = response->keep_alive();
    error_code ec;
    stream_.expires_after(deadlines_.head_timeout);
    co_await http::async_write(stream_, *response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) co_return;
  }
}

asio::awaitable<RequestReader::Result> PageConnection::Read(RequestReader& reader, bool first) {
  error_code ec;
  const auto token = [&ec] { return asio::redirect_error(asio::use_awaitable, ec); };
  if (!first && buffer_.size() == 0) {
    // Kept alive: the next request may take its time to begin.
    stream_.expires_after(deadlines_.idle_timeout);
    const std::size_t n = co_await stream_.async_read_some(buffer_.prepare(kReadSize), token());
    if (ec) co_return RequestReader::Result::indeterminate;
    buffer_.commit(n);
  }
  // From its first byte, the whole request must arrive within the time.
  stream_.expires_after(deadlines_.head_timeout);
  for (;;) {
    const auto held = buffer_.data();
    std::size_t used = 0;
    const RequestReader::Result result =
        reader.Feed({static_cast<const char*>(held.data()), held.size()}, used);
    buffer_.consume(used);
    if (result != RequestReader::Result::indeterminate) co_return result;
    // The reader refuses a request before kBufferLimit bytes wait: there is room.
    const std::size_t room = std::min(kReadSize, buffer_.max_size() - buffer_.size());
    const std::size_t n = co_await stream_.async_read_some(buffer_.prepare(room), token());
    if (ec || stopped_) co_return RequestReader::Result::indeterminate;
    buffer_.commit(n);
  }
}

asio::awaitable<std::optional<HttpResponse>> PageConnection::Answer(const HttpRequest& request) {
  RequestHandler::Outcome outcome = handler_.Handle(request, address_);
  if (outcome.response) co_return std::move(outcome.response);
  const CheckResult result = co_await Derive(outcome.password);
  if (stopped_) co_return std::nullopt;
  co_return handler_.Checked(request, address_, outcome.password, result);
}

asio::awaitable<CheckResult> PageConnection::Derive(std::string password) {
  // The result comes back as a posted handler that cancels timer_. The
  // handler holds only a weak reference: a connection gone meanwhile is
  // left alone.
  struct Result {
    std::optional<bool> match;
    Timer* timer = nullptr;
  };
  const auto result = std::make_shared<Result>();
  result->timer = &timer_;
  timer_.expires_at(Timer::time_point::max());
  const bool queued = gate_.Submit(std::move(password), address_, timer_.get_executor(),
                                   [weak = std::weak_ptr<Result>(result)](bool match) {
                                     if (const auto held = weak.lock()) {
                                       held->match = match;
                                       held->timer->cancel();
                                     }
                                   });
  if (!queued) co_return CheckResult::queue_full;
  error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Only Stop cancels the wait without a result.
  if (!result->match) co_return CheckResult::unfinished;
  co_return *result->match ? CheckResult::match : CheckResult::mismatch;
}

}  // namespace quorvane::web
