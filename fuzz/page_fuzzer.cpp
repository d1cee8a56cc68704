// The status page's request side: whatever bytes a browser or an attacker
// sends, read in pieces of any size through the RequestReader and answered
// by the RequestHandler, nothing reads out of bounds or throws, every
// answer carries the page's security headers and a length that matches its
// body, a request that cannot be read closes the connection, and every log
// line is one line (client bytes escaped).
//
// Input: byte 0 sets the gate (bit 0 a password is set, bit 1 loopback,
// bit 2 a check runs, bit 3 a penalty time, bit 4 the guess is the
// remembered password, bits 5-6 how a derivation ends); byte 1 the size of
// the pieces (1-256); the rest is the connection's byte stream, which may
// hold several requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/web/page_handler.hpp"
#include "ui/web/request_reader.hpp"

#include "check.hpp"
#include "fuzz_setup.hpp"

namespace {

namespace web = quorvane::web;

void CheckResponse(const web::HttpResponse& response, bool head) {
  Check(response.result_int() >= 200 && response.result_int() <= 599);
  Check(response.find("Content-Security-Policy") != response.end());
  Check(response.find("X-Content-Type-Options") != response.end());
  const auto length = response.find(boost::beast::http::field::content_length);
  Check(length != response.end());
  if (!head) Check(length->value() == std::to_string(response.body().size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Harness harness(data, size,
                        {.password_set = 1, .checking = 4, .penalty = 8, .remembers = 16});
  if (!harness.valid()) return 0;
  const auto [flags, piece, stream] = harness.input();
  web::HandlerSettings settings;
  settings.port = 1501;
  settings.loopback = (flags & 2u) != 0;
  settings.token = std::string(64, 'a');
  settings.password_queue_limit = 8;
  web::StatusRoutes routes;
  routes.state = [](const web::StateMarks&) { return std::string("{}"); };
  routes.metrics = [] { return std::string("up 1\n"); };
  routes.kick = [](std::uint32_t, int slot, std::uint64_t) {
    Check(slot >= 0 && slot <= 65535);
    return web::ApiAnswer{200, "Kicked."};
  };
  routes.ban = [](std::uint32_t, int slot, std::uint64_t, std::optional<long long> minutes,
                  const std::string& reason) {
    Check(slot >= 0 && slot <= 65535);
    Check(!minutes || *minutes >= 1);
    Check(reason.size() <= web::kReasonLimit);
    return web::ApiAnswer{409, "Taken."};
  };
  routes.say = [](std::uint32_t, const std::string& text) {
    Check(!text.empty() && text.size() <= web::kMessageLimit);
    return web::ApiAnswer{200, "Said."};
  };
  routes.tell = [](std::uint32_t, int slot, std::uint64_t, const std::string& text) {
    Check(slot >= 0 && slot <= 65535 && !text.empty() && text.size() <= web::kMessageLimit);
    return web::ApiAnswer{404, "Gone."};
  };
  routes.unban = [](std::uint32_t, const std::string& range) {
    Check(!range.empty() && range.size() <= web::kRangeTextLimit);
    return web::ApiAnswer{200, "Lifted."};
  };
  web::RequestHandler handler(settings, routes, harness.gate(), harness.log());
  const auto check_result = static_cast<web::CheckResult>((flags >> 5) & 3u);

  std::string held;
  std::size_t next = 0;
  std::optional<web::RequestReader> reader(std::in_place);
  while (next < stream.size() || !held.empty()) {
    const std::size_t n = std::min(piece, stream.size() - next);
    held.append(stream.substr(next, n));
    next += n;
    std::size_t used = 0;
    const auto result = reader->Feed(held, used);
    Check(used <= held.size());
    held.erase(0, used);
    if (result == web::RequestReader::Result::bad) {
      const auto response = handler.Unreadable(reader->refusal(), reader->why(), 0x7F000001);
      CheckResponse(response, false);
      Check(!response.keep_alive());
      break;
    }
    if (result == web::RequestReader::Result::good) {
      const web::HttpRequest request = reader->Release();
      const bool head = request.method() == boost::beast::http::verb::head;
      auto outcome = handler.Handle(request, 0x7F000001);
      if (!outcome.response) {
        Check((flags & 1u) != 0);
        outcome.response = handler.Checked(request, 0x7F000001, outcome.password, check_result);
      }
      CheckResponse(*outcome.response, head);
      reader.emplace();
      continue;
    }
    if (n == 0) break;  // the stream ended inside a request
  }
  Check(harness.clean());
  return 0;
}
