#include "ui/rcon/rcon_connection.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

// g++ 12 reports -Wmismatched-new-delete on the frame of a coroutine that
// awaits Asio's operations (the frame's sized operator delete against its
// operator new, both Asio's own): a false positive, silenced for this file
// only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quorvane::rcon {
namespace {

// Bytes asked of one read.
constexpr std::size_t kReadSize = 4096;
// What the connection holds unread at most: the largest packet.
constexpr std::size_t kBufferLimit = 4 + kMaxPacketSize;

// A result that comes back to the I/O thread as a posted handler which
// cancels the connection's timer. The handler holds a weak reference: a
// connection gone meanwhile is left alone.
template <class T>
struct Waited {
  std::optional<T> value;
  Timer* timer = nullptr;
};

}  // namespace

RconConnection::RconConnection(Socket socket, std::uint32_t address, RconDeadlines deadlines,
                               const CommandRunner& runner, web::PasswordGate& gate,
                               web::RefusalLog& log)
    : stream_(std::move(socket)),
      timer_(stream_.get_executor()),
      address_(address),
      deadlines_(deadlines),
      runner_(runner),
      gate_(gate),
      session_(address, gate, log),
      auth_deadline_(std::chrono::steady_clock::now() + deadlines.auth_timeout) {}

asio::awaitable<void> RconConnection::Run() {
  try {
    co_await Serve();
  } catch (const std::exception&) {
    // Nothing a client sends may end the relay: the connection just ends.
  }
  error_code ec;
  stream_.socket().shutdown(asio::socket_base::shutdown_send, ec);
  stream_.socket().close(ec);
}

void RconConnection::Stop() {
  stopped_ = true;
  error_code ignored;
  stream_.socket().close(ignored);
  timer_.cancel();
}

std::uint32_t RconConnection::address() const {
  return address_;
}

asio::awaitable<void> RconConnection::Serve() {
  while (!stopped_) {
    PacketReader reader;
    const PacketReader::Result read = co_await Read(reader);
    if (read == PacketReader::Result::indeterminate || stopped_) co_return;
    Step step = read == PacketReader::Result::bad ? session_.Unreadable(reader.why())
                                                  : session_.Handle(reader.packet());
    if (!co_await Follow(std::move(step))) co_return;
  }
}

asio::awaitable<bool> RconConnection::Follow(Step step) {
  for (;;) {
    for (const Packet& packet : step.replies) {
      error_code ec;
      stream_.expires_after(deadlines_.packet_timeout);
      const std::string bytes = Encode(packet);
      co_await asio::async_write(stream_, asio::buffer(bytes),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec || stopped_) co_return false;
    }
    if (step.close) co_return false;
    const std::int32_t id = step.id;
    if (step.password) {
      const web::CheckResult result = co_await Derive(*step.password);
      if (stopped_) co_return false;
      step = session_.Checked(id, *step.password, result);
    } else if (step.command) {
      const Answer answer = co_await RunCommand(std::move(*step.command));
      if (stopped_) co_return false;
      step = session_.Answered(id, answer);
    } else {
      co_return true;
    }
  }
}

asio::awaitable<PacketReader::Result> RconConnection::Read(PacketReader& reader) {
  error_code ec;
  bool waiting_first = buffer_.empty();
  for (;;) {
    std::size_t used = 0;
    const PacketReader::Result result = reader.Feed(buffer_, used);
    if (result != PacketReader::Result::indeterminate) {
      buffer_.erase(0, used);
      co_return result;
    }
    // Before the password: one deadline for everything; after it, a
    // packet may take its time to begin, then must arrive whole.
    if (!session_.authenticated()) {
      stream_.expires_at(auth_deadline_);
    } else {
      stream_.expires_after(waiting_first ? deadlines_.idle_timeout : deadlines_.packet_timeout);
    }
    // The reader refuses a size beyond kMaxPacketSize: there is room.
    std::array<char, kReadSize> chunk;
    const std::size_t room = std::min(kReadSize, kBufferLimit - buffer_.size());
    const std::size_t n = co_await stream_.async_read_some(
        asio::buffer(chunk.data(), room), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopped_) co_return PacketReader::Result::indeterminate;
    buffer_.append(chunk.data(), n);
    waiting_first = false;
  }
}

asio::awaitable<web::CheckResult> RconConnection::Derive(std::string password) {
  const auto result = std::make_shared<Waited<bool>>();
  result->timer = &timer_;
  timer_.expires_at(Timer::time_point::max());
  const bool queued = gate_.Submit(std::move(password), address_, timer_.get_executor(),
                                   [weak = std::weak_ptr<Waited<bool>>(result)](bool match) {
                                     if (const auto held = weak.lock()) {
                                       held->value = match;
                                       held->timer->cancel();
                                     }
                                   });
  if (!queued) co_return web::CheckResult::queue_full;
  error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Only Stop cancels the wait without a result.
  if (!result->value) co_return web::CheckResult::unfinished;
  co_return *result->value ? web::CheckResult::match : web::CheckResult::mismatch;
}

asio::awaitable<Answer> RconConnection::RunCommand(std::string line) {
  const auto result = std::make_shared<Waited<Answer>>();
  result->timer = &timer_;
  timer_.expires_after(deadlines_.command_timeout);
  // The answer may come on any thread: it is posted to the I/O thread.
  runner_(session_.Source(), std::move(line),
          [executor = timer_.get_executor(),
           weak = std::weak_ptr<Waited<Answer>>(result)](Answer answer) {
            asio::post(executor, [weak, answer = std::move(answer)]() mutable {
              if (const auto held = weak.lock()) {
                held->value = std::move(answer);
                held->timer->cancel();
              }
            });
          });
  error_code ec;
  if (!result->value) co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (result->value) co_return std::move(*result->value);
  co_return Answer{Outcome::kRefused, {"The command gave no answer in time."}};
}

}  // namespace quorvane::rcon
