#pragma once
// PageConnection: one HTTP connection of the status page. It reads requests
// within the size limits (RequestReader) and deadlines, hands each to the
// RequestHandler, runs a key derivation through the PasswordGate when the
// handler asks for one, and writes the answers, keeping the connection
// alive while the client asks it to.
//
// Deadlines: the first request must arrive whole within head_timeout of the
// connection's start; a kept-alive connection may be silent idle_timeout
// before the next request begins, which then must arrive whole within
// head_timeout of its first byte; each answer must be written within
// head_timeout.
//
// Thread rule: every member on the page's I/O thread. The handler and the
// gate must outlive Run.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/core.hpp>

#include "platform/asio.hpp"
#include "ui/web/page_handler.hpp"
#include "ui/web/password_gate.hpp"

namespace quorvane::web {

struct ConnectionDeadlines {
  std::chrono::milliseconds head_timeout{10000};  // the whole request, and each answer
  std::chrono::milliseconds idle_timeout{15000};  // silence between kept-alive requests
};

class PageConnection {
 public:
  // address: the client's IPv4 address (host order).
  PageConnection(Socket socket, std::uint32_t address, ConnectionDeadlines deadlines,
                 RequestHandler& handler, PasswordGate& gate);
  PageConnection(const PageConnection&) = delete;
  PageConnection& operator=(const PageConnection&) = delete;

  // Serves requests until the client leaves, a deadline passes, a request
  // cannot be read, or Stop; then closes the socket. Never throws.
  asio::awaitable<void> Run();
  // Closes the socket and cancels a wait; Run ends soon after.
  void Stop();
  // The client's address (host order).
  std::uint32_t address() const;

 private:
  using Stream =
      boost::beast::basic_stream<asio::ip::tcp, Executor, boost::beast::unlimited_rate_policy>;

  asio::awaitable<void> Serve();
  // Reads one request into reader (bytes beyond it stay in buffer_): good
  // or bad as the reader says; indeterminate when the connection ended
  // (closed, timed out, stopped) first.
  asio::awaitable<RequestReader::Result> Read(RequestReader& reader, bool first);
  // The answer to a request; nothing after Stop.
  asio::awaitable<std::optional<HttpResponse>> Answer(const HttpRequest& request);
  // Runs the derivation of password on the gate's worker.
  asio::awaitable<CheckResult> Derive(std::string password);

  Stream stream_;
  Timer timer_;  // waits for a derivation's result
  std::uint32_t address_;
  ConnectionDeadlines deadlines_;
  RequestHandler& handler_;
  PasswordGate& gate_;
  boost::beast::flat_buffer buffer_;  // read, not yet parsed
  bool stopped_ = false;
};

}  // namespace quorvane::web
