/*
 * Runs the status page's HTTP exchange on each accepted connection: Listening builds the request
 * handler once the port is known, and Serve then loops, reading a request under deadlines, getting
 * an answer and writing it back. Answer asks the handler first. Only when the handler asks for a
 * password does it await a derivation through the gate and hand the result back to the handler.
 * Refused only writes a log row. Listening must run before Serve, because Serve and Answer
 * dereference handler_.
 */
#include "ui/web/page_protocol.hpp"

#include <utility>

#include <boost/beast/http.hpp>

#include "server/ipv4_text.hpp"
#include "ui/web/status_server.hpp"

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

}  // namespace

// gate is moved into the PasswordGate, which builds its checker and worker from it; routes wait
// here until Listening hands them on.
PageProtocol::PageProtocol(PageSettings settings, GateSettings gate, StatusRoutes routes,
                           std::function<void(std::string)> log)
    : settings_(std::move(settings)),
      routes_(std::move(routes)),
      log_(std::move(log)),
      gate_(std::move(gate)) {}

void PageProtocol::Listening(std::uint16_t port) {
  HandlerSettings handler;
  handler.address = settings_.address;
  handler.port = port;
  handler.loopback = settings_.loopback;
  handler.token = StatusServer::Token();
  handler.password_queue_limit = settings_.password_queue_limit;
  // routes_ is moved into the handler here, so only one Listening call can use it.
  handler_.emplace(std::move(handler), std::move(routes_), gate_, log_);
  log_.Line("Status page on http://" + settings_.address + ":" + std::to_string(port) + "/");
}

void PageProtocol::Refused(service::Ceiling ceiling, std::uint32_t address, std::size_t limit) {
  // kAll is the ceiling on all of the page's connections and is logged under the 503 status code;
  // any other ceiling is per address and names that address in the row.
  if (ceiling == service::Ceiling::kAll) {
    log_.Limited(
        static_cast<unsigned>(HttpStatus::service_unavailable),
        "Status page: " + std::to_string(limit) + " connections are open; a new one was closed.");
  } else {
    log_.Limited(kLogAddressCeiling, "Status page: " + std::to_string(limit) +
                                         " connections are open from " + AddressText(address) +
                                         "; a new one from there was closed.");
  }
}

asio::awaitable<void> PageProtocol::Serve(service::TcpConnection& connection) {
  // first is true only for the loop's first request, so only later requests get the idle allowance
  // before their first byte.
  for (bool first = true; !connection.stopped(); first = false) {
    // A kept-alive connection's next request may take its time to begin;
    // from its first byte, the whole request must arrive within the time.
    service::ReadTimes times;
    if (!first) times.first_byte = settings_.idle_timeout;
    times.whole = settings_.head_timeout;
    RequestReader reader;
    const RequestReader::Result read = co_await connection.Read(reader, times);
    // indeterminate means no whole request was read, and nothing is answered then; a stopped
    // connection is not written to either.
    if (read == RequestReader::Result::indeterminate || connection.stopped()) co_return;
    std::optional<HttpResponse> response;
    // A malformed or oversized request still gets an answer, built by the handler from the
    // reader's refusal and reason, and that answer is written like any other.
    if (read == RequestReader::Result::bad) {
      response = handler_->Unreadable(reader.refusal(), reader.why(), connection.address());
    } else {
      response = co_await Answer(connection, reader.Release());
      // No response means Answer saw the connection stop while a derivation was pending.
      if (!response || connection.stopped()) co_return;
    }
    // The response decides keep-alive, so an answer that closes the connection ends the loop right
    // after its write.
    const bool keep_alive = response->keep_alive();
    // Each write gets its own head_timeout; a failed or late write ends the service of this
    // connection.
    const bool written = co_await connection.WriteWith(
        settings_.head_timeout, [&response](service::TcpConnection::Stream& stream, auto token) {
          return http::async_write(stream, *response, std::move(token));
        });
    if (!written || !keep_alive) co_return;
  }
}

asio::awaitable<std::optional<HttpResponse>> PageProtocol::Answer(
    service::TcpConnection& connection, const HttpRequest& request) {
  // When Handle gives no response, outcome.password carries what must go through the derivation
  // below.
  RequestHandler::Outcome outcome = handler_->Handle(request, connection.address());
  if (outcome.response) co_return std::move(outcome.response);
  // This is a co_await, so the I/O thread keeps serving other connections while the gate's worker
  // derives.
  const CheckResult result = co_await Derive(connection, gate_, outcome.password);
  // Serve sees nullopt here and returns without writing.
  if (connection.stopped()) co_return std::nullopt;
  co_return handler_->Checked(request, connection.address(), outcome.password, result);
}

}  // namespace quorvane::web
