#pragma once
// PageProtocol: HTTP on a connection of the status page's TcpService. It
// reads requests within the size limits (RequestReader) and deadlines,
// hands each to the RequestHandler, runs a key derivation through the
// PasswordGate when the handler asks for one, and writes the answers,
// keeping the connection alive while the client asks it to. It owns what
// the page's connections share: the refusal log, the gate and the handler.
//
// Deadlines: the first request must arrive whole within head_timeout of the
// connection's start; a kept-alive connection may be silent idle_timeout
// before the next request begins, which then must arrive whole within
// head_timeout of its first byte; each answer must be written within
// head_timeout.
//
// Thread rule: every member on the page's I/O thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/asio.hpp"
#include "ui/service/tcp_service.hpp"
#include "ui/web/page_handler.hpp"
#include "ui/web/password_gate.hpp"
#include "ui/web/refusal_log.hpp"

namespace quorvane::web {

struct PageSettings {
  std::string address;                            // where the page listens (its Host)
  bool loopback = true;                           // the address is a loopback one
  std::chrono::milliseconds head_timeout{10000};  // the whole request, and each answer
  std::chrono::milliseconds idle_timeout{15000};  // silence between kept-alive requests
  std::size_t password_queue_limit = 8;           // password checks waiting for the worker
};

class PageProtocol final : public service::TcpProtocol {
 public:
  // log: one event-log line; client bytes in it are escaped.
  PageProtocol(PageSettings settings, GateSettings gate, StatusRoutes routes,
               std::function<void(std::string)> log);

  // TcpProtocol: makes the handler and logs "Status page on http://ADDRESS:PORT/".
  void Listening(std::uint16_t port) override;
  // TcpProtocol: a rate-limited row per ceiling.
  void Refused(service::Ceiling ceiling, std::uint32_t address, std::size_t limit) override;
  // TcpProtocol: serves requests until the client leaves, a deadline
  // passes, a request cannot be read, or the connection stops.
  asio::awaitable<void> Serve(service::TcpConnection& connection) override;

  // The rows and refusal counts.
  RefusalLog& log() { return log_; }
  const RefusalLog& log() const { return log_; }
  const PasswordGate& gate() const { return gate_; }

 private:
  // The answer to a request; nothing once the connection stopped.
  asio::awaitable<std::optional<HttpResponse>> Answer(service::TcpConnection& connection,
                                                      const HttpRequest& request);

  PageSettings settings_;
  StatusRoutes routes_;  // handed to handler_ by Listening
  RefusalLog log_;
  PasswordGate gate_;
  std::optional<RequestHandler> handler_;  // made by Listening, once the port is known
};

}  // namespace quorvane::web
