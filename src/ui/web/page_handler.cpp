/*
 * Turns one parsed request and the client's IPv4 address into a response, with no I/O of its own.
 * Handle applies the gates in order: the Host check on loopback, then, when a password is set,
 * Basic authorization weighed against the Gatekeeper's penalty time, running check and remembered
 * password. A guess that needs a derivation leaves Handle as a bare password, and Checked finishes
 * it from the CheckResult. Route dispatches by path and method to State, Post, a StatusRoutes call
 * or an embedded file. Every answer is built by Reply; Error wraps a JSON message, and Refuse also
 * writes a rate-limited line to the RefusalLog.
 */
#include "ui/web/page_handler.hpp"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <nlohmann/json.hpp>

#include "app/log_text.hpp"
#include "app/player_messages.hpp"
#include "app/relay_app.hpp"
#include "server/ipv4_text.hpp"
#include "ui/web/password.hpp"
#include "ui/web/web_files.hpp"

namespace quorvane::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Json = nlohmann::json;

// Sent by Reply on every response: only resources from the page's own origin (images also as data:
// URLs), no form submissions and no framing by other pages.
constexpr std::string_view kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The password of a Basic Authorization value, or nullopt.
std::optional<std::string> BasicPassword(std::string_view authorization) {
  constexpr std::string_view kScheme = "Basic ";
  // The scheme is compared without regard to case, so "basic dXNlcjpwdw==" passes as well.
  if (authorization.size() < kScheme.size() ||
      !beast::iequals(authorization.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  // A value that does not decode as base64 is treated like a missing password.
  auto decoded = FromBase64(authorization.substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  // The user name before the first colon is ignored and the password may itself hold colons:
  // "admin:a:b" gives "a:b", and "admin:" gives an empty password.
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

// The media type of a Content-Type value, without parameters and blanks.
std::string_view MediaType(std::string_view content_type) {
  // Only the parameters and trailing spaces are dropped: "application/json ; charset=utf-8" gives
  // "application/json", while leading blanks stay.
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && content_type.back() == ' ') content_type.remove_suffix(1);
  return content_type;
}

std::string JsonText(const Json& json) {
  // Compact output; invalid UTF-8 in a message is replaced with U+FFFD instead of making dump
  // throw.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A header's value, or nullopt when the request has none.
std::optional<std::string_view> HeaderOf(const HttpRequest& request, std::string_view name) {
  const auto field = request.find(name);
  return field == request.end() ? std::optional<std::string_view>()
                                : std::optional<std::string_view>(field->value());
}

// The player a POST names: its slot and the connection /api/state showed
// (a slot alone could name whoever took it since). Nothing, and why, when
// either is missing or not a whole number in range.
std::optional<std::pair<int, std::uint64_t>> PlayerField(const Json& body, std::string& why) {
  const auto slot = body.find("slot");
  // is_number_integer also accepts unsigned values but refuses floats, so 3.0 is refused; the
  // range check bounds the int cast made below.
  if (slot == body.end() || !slot->is_number_integer() || slot->get<long long>() < 0 ||
      slot->get<long long>() > 65535) {
    why = "slot must be a whole number";
    return std::nullopt;
  }
  const auto connection = body.find("connection");
  // nlohmann stores non-negative integers as unsigned, so 0 and up pass, while negatives, floats
  // and strings fail.
  if (connection == body.end() || !connection->is_number_unsigned()) {
    why = "connection must be the player's connection number from /api/state";
    return std::nullopt;
  }
  return std::pair{static_cast<int>(slot->get<long long>()), connection->get<std::uint64_t>()};
}

// A text field of at most `limit` bytes without control characters (the
// ban list keeps one ban per line; a message goes to players and the log).
// Absent or null is "" unless required. Nothing, and why, otherwise.
std::optional<std::string> TextField(const Json& body, const char* key, std::size_t limit,
                                     bool required, std::string& why) {
  const auto it = body.find(key);
  // A null counts as absent, so the page may send null for an empty optional text.
  const bool absent = it == body.end() || it->is_null();
  if (absent && !required) return std::string();
  const std::string name(key);
  // The limit counts bytes, not characters. With limit 400 and required, the reason reads "text
  // must be a text of 1 to 400 bytes".
  if (absent || !it->is_string() || it->get_ref<const std::string&>().size() > limit ||
      (required && it->get_ref<const std::string&>().empty())) {
    why = name + " must be a text of " + (required ? "1 to " : "at most ") + std::to_string(limit) +
          " bytes";
    return std::nullopt;
  }
  const std::string& text = it->get_ref<const std::string&>();
  // Tab and newline are refused, as is DEL; bytes from 0x80 up pass because of the unsigned cast,
  // so multibyte UTF-8 text is kept.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    why = name + " must not hold control characters";
    return std::nullopt;
  }
  return text;
}

}  // namespace

RequestHandler::RequestHandler(HandlerSettings settings, StatusRoutes routes, Gatekeeper& gate,
                               RefusalLog& log)
    : settings_(std::move(settings)), routes_(std::move(routes)), gate_(gate), log_(log) {}

RequestHandler::Outcome RequestHandler::Handle(const HttpRequest& request, std::uint32_t address) {
  // The Host check comes before any password work, so a misdirected request costs no guess and no
  // derivation.
  if (auto refused = CheckHost(request, address)) return {std::move(refused), {}};
  if (!gate_.PasswordSet()) return {Route(request, address), {}};
  const auto authorization = HeaderOf(request, "Authorization");
  if (!authorization) return {NeedPassword(request), {}};  // a browser's first ask: no guess
  // A header that is not Basic or does not decode yields nullopt; it is counted as a wrong guess
  // only after the penalty and running-check gates below.
  const std::optional<std::string> password = BasicPassword(*authorization);
  // An address in its penalty time, or with a check running, gets no
  // answer to its guess, not even from the remembered password: otherwise
  // guesses sent meanwhile would be compared with it at no cost.
  if (const auto penalty = gate_.PenaltyOf(address); penalty.wait.count() > 0) {
    log_.Limited(429, "Status page: refused a password check from " + AddressText(address) +
                          " (429): " + std::to_string(penalty.failures) +
                          " wrong in a row, waiting its penalty time.");
    return {TryLater(request, http::status::too_many_requests, penalty.wait,
                     "Too many wrong passwords from this address; try again later."),
            {}};
  }
  if (gate_.Checking(address)) {
    log_.Limited(429, "Status page: refused a password check from " + AddressText(address) +
                          " (429): another one from there is running.");
    return {TryLater(request, http::status::too_many_requests, std::chrono::seconds(1),
                     "A password check from this address is running; try again later."),
            {}};
  }
  // A malformed Authorization value counts as a failure, exactly like a wrong password.
  if (!password) return {WrongPassword(request, address), {}};
  // The password that last matched costs one HMAC: the page's own requests
  // go straight through.
  if (!gate_.Remembers(*password)) return {std::nullopt, *password};
  // A remembered match also clears the address's failure count.
  gate_.Forgive(address);
  return {Route(request, address), {}};
}

HttpResponse RequestHandler::Checked(const HttpRequest& request, std::uint32_t address,
                                     std::string_view password, CheckResult result) {
  // Only a mismatch counts as a failure; a full queue or an unfinished derivation asks the client
  // to retry and leaves the count as it was.
  switch (result) {
    case CheckResult::queue_full:
      log_.Limited(kLogQueueFull, "Status page: refused a password check from " +
                                      AddressText(address) +
                                      " (503): " + std::to_string(settings_.password_queue_limit) +
                                      " checks are waiting already.");
      return TryLater(request, http::status::service_unavailable, std::chrono::seconds(1),
                      "Too many password checks at once; try again later.");
    case CheckResult::unfinished:
      return TryLater(request, http::status::service_unavailable, std::chrono::seconds(1),
                      "The password check did not finish; try again.");
    case CheckResult::mismatch:
      return WrongPassword(request, address);
    case CheckResult::match:
      break;
  }
  // Remembering the match lets the page's following requests skip the derivation in Handle.
  gate_.Remember(password);
  gate_.Forgive(address);
  return Route(request, address);
}

HttpResponse RequestHandler::Unreadable(HttpStatus status, const std::string& why,
                                        std::uint32_t address) {
  // The stream cannot be trusted after this: answer and close.
  HttpRequest empty;
  // Reply copies the request's version, so the refusal goes out as HTTP/1.1.
  empty.version(11);
  HttpResponse response = Refuse(empty, status, why, address);
  // An HTTP/1.1 request without a Connection header defaults to keep-alive, which Reply copied;
  // this forces the close instead.
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

HttpResponse RequestHandler::NeedPassword(const HttpRequest& request) {
  HttpResponse response =
      Error(request, http::status::unauthorized, "This status page needs a password.");
  // This header is what makes a browser show its login prompt.
  response.set(http::field::www_authenticate, "Basic realm=\"quorvane\"");
  response.prepare_payload();
  return response;
}

HttpResponse RequestHandler::WrongPassword(const HttpRequest& request, std::uint32_t address) {
  // The returned count includes this guess; CountFailure also starts the address's penalty time.
  const int failures = gate_.CountFailure(address);
  log_.Limited(401, "Status page: wrong password from " + AddressText(address) + " (" +
                        std::to_string(failures) + " in a row).");
  return NeedPassword(request);
}

HttpResponse RequestHandler::TryLater(const HttpRequest& request, HttpStatus status,
                                      std::chrono::milliseconds wait, std::string message) {
  HttpResponse response = Error(request, status, std::move(message));
  // Rounds up to whole seconds, at least one: 1500 ms gives (1500+999)/1000 = 2, and 0 ms gives 1.
  const auto seconds = std::max<std::int64_t>(1, (wait.count() + 999) / 1000);
  response.set(http::field::retry_after, std::to_string(seconds));
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

std::optional<HttpResponse> RequestHandler::CheckHost(const HttpRequest& request,
                                                      std::uint32_t address) {
  if (!settings_.loopback) return std::nullopt;  // the password protects it
  // A missing Host becomes empty, which never equals a name plus port, so it is refused.
  const std::string_view host = HeaderOf(request, "Host").value_or(std::string_view());
  const std::string port = ":" + std::to_string(settings_.port);
  for (const std::string& name :
       {std::string("127.0.0.1"), std::string("localhost"), settings_.address}) {
    if (host == name + port || (settings_.port == 80 && host == name)) return std::nullopt;
  }
  return Refuse(request, http::status::misdirected_request,
                "Host '" + EscapeForLog(host.substr(0, 100)) + "' is not this status page",
                address);
}

HttpResponse RequestHandler::Route(const HttpRequest& request, std::uint32_t address) {
  const std::string_view target = request.target();
  // "/api/state?chat_after=5" gives the path "/api/state" and the query "chat_after=5"; with no
  // '?' the query is empty.
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string_view query =
      path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
  const http::verb method = request.method();
  // HEAD is routed like GET; Reply then drops the body.
  const bool get = method == http::verb::get || method == http::verb::head;
  auto wrong_method = [&](const char* allow) {
    HttpResponse response = Refuse(request, http::status::method_not_allowed,
                                   "method " + EscapeForLog(std::string(request.method_string())) +
                                       " on " + EscapeForLog(path.substr(0, 100)),
                                   address);
    response.set(http::field::allow, allow);
    return response;
  };

  if (path == "/api/state") {
    if (!get) return wrong_method("GET, HEAD");
    return State(request, query, address);
  }
  if (path == "/metrics") {
    if (!get) return wrong_method("GET, HEAD");
    return Reply(request, http::status::ok, routes_.metrics(),
                 "text/plain; version=0.0.4; charset=utf-8");
  }
  // Only GET and HEAD are handled here; a POST to /api/messages reaches the list below, which is
  // why its Allow names all three methods.
  if (path == "/api/messages" && get) {
    return Reply(request, http::status::ok, routes_.messages(), "application/json");
  }
  constexpr std::string_view kPosts[] = {
      "/api/kick",  "/api/ban",  "/api/say",    "/api/tell",    "/api/unban",   "/api/messages",
      "/api/admit", "/api/mute", "/api/unmute", "/api/preview", "/api/joincode"};
  if (std::find(std::begin(kPosts), std::end(kPosts), path) != std::end(kPosts)) {
    if (method != http::verb::post) {
      return wrong_method(path == "/api/messages" ? "GET, HEAD, POST" : "POST");
    }
    return Post(request, path, address);
  }
  // An unknown path gets 404 before the method is checked, so a POST to it is not answered with
  // 405.
  const EmbeddedFile* file = FindEmbeddedFile(path == "/" ? std::string_view("/index.html") : path);
  if (file == nullptr) {
    // Not logged: browsers look for files such as /favicon.ico by themselves.
    return Error(request, http::status::not_found, "No such page.");
  }
  if (!get) return wrong_method("GET, HEAD");
  return Reply(request, http::status::ok, std::string(file->bytes), ContentTypeFor(file->path));
}

HttpResponse RequestHandler::State(const HttpRequest& request, std::string_view query,
                                   std::uint32_t address) {
  // Each mark asks only for what is newer (the page keeps what it has); all
  // are optional.
  StateMarks marks;
  // Pointers to members let one loop fill whichever mark a pair names.
  const std::pair<std::string_view, std::uint64_t StateMarks::*> kKeys[] = {
      {"events_after=", &StateMarks::events_after},
      {"traffic_after=", &StateMarks::traffic_after},
      {"chat_after=", &StateMarks::chat_after}};
  for (std::string_view rest = query; !rest.empty();) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    // The min keeps the last pair, which has no '&' after it, from removing more than is left.
    // "x=1&chat_after=7" ignores x and sets chat_after to 7; for a repeated key the last one wins.
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    for (const auto& [key, field] : kKeys) {
      if (!pair.starts_with(key)) continue;
      const std::string_view digits = pair.substr(key.size());
      // At most 18 digits keeps stoull below 2^64; an empty value, a sign or any other character
      // gives 400.
      if (digits.empty() || digits.size() > 18 ||
          digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return Refuse(request, http::status::bad_request,
                      std::string(key.substr(0, key.size() - 1)) + " is not a number", address);
      }
      marks.*field = std::stoull(std::string(digits));
    }
  }
  return Reply(request, http::status::ok, routes_.state(marks), "application/json");
}

HttpResponse RequestHandler::Post(const HttpRequest& request, std::string_view path,
                                  std::uint32_t address) {
  const auto token = HeaderOf(request, "X-Quorvane-Token");
  // The token is checked first and in constant time; a missing header is refused the same way as a
  // wrong one.
  if (!token || !ConstantTimeEqual(*token, settings_.token)) {
    return Refuse(request, http::status::forbidden, "missing or wrong token", address);
  }
  // Only an explicit cross-site is refused; a request without the header passes on.
  if (const auto site = HeaderOf(request, "Sec-Fetch-Site");
      site && beast::iequals(*site, "cross-site")) {
    return Refuse(request, http::status::forbidden, "a request from another site", address);
  }
  if (const auto origin = HeaderOf(request, "Origin")) {
    const auto host = HeaderOf(request, "Host");
    if (!host || *origin != "http://" + std::string(*host)) {
      return Refuse(request, http::status::forbidden,
                    "Origin '" + EscapeForLog(origin->substr(0, 100)) + "' is not this page",
                    address);
    }
  }
  const auto type = HeaderOf(request, "Content-Type");
  // "Application/JSON; charset=utf-8" passes: parameters are dropped and the type is compared
  // without regard to case.
  if (!type || !beast::iequals(MediaType(*type), "application/json")) {
    return Refuse(request, http::status::unsupported_media_type,
                  "Content-Type must be application/json", address);
  }
  // With exceptions off, malformed JSON gives a discarded value instead of throwing.
  const Json body = Json::parse(request.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return Refuse(request, http::status::bad_request, "the body is not a JSON object", address);
  }
  // Each refusal below names the field; nothing reaches a route unchecked.
  std::string why;
  ApiAnswer answer;
  if (path == "/api/say") {
    const auto text = TextField(body, "text", kMessageLimit, true, why);
    if (!text) return Refuse(request, http::status::bad_request, why, address);
    answer = routes_.say(address, *text);
  } else if (path == "/api/preview") {
    // Both texts are optional, and the route's JSON is sent directly rather than as an ApiAnswer.
    const auto welcome = TextField(body, "welcome", kPreviewLimit, false, why);
    if (!welcome) return Refuse(request, http::status::bad_request, why, address);
    const auto announce = TextField(body, "announce", kPreviewLimit, false, why);
    if (!announce) return Refuse(request, http::status::bad_request, why, address);
    return Reply(request, http::status::ok, routes_.preview(*welcome, *announce),
                 "application/json");
  } else if (path == "/api/messages") {
    MessagesEdit edit;
    for (const auto& [key, limit, field] :
         {std::tuple{"welcome", kWelcomeLimit, &MessagesEdit::welcome},
          std::tuple{"announce", kAnnounceLimit, &MessagesEdit::announce}}) {
      // Only keys present are validated and set; a null value becomes "", which clears that
      // message.
      if (!body.contains(key)) continue;
      auto text = TextField(body, key, limit, false, why);
      if (!text) return Refuse(request, http::status::bad_request, why, address);
      edit.*field = std::move(*text);
    }
    if (const auto it = body.find("minutes"); it != body.end()) {
      // Unlike for a ban, null is refused here, and the range is left to the route.
      if (!it->is_number_integer()) {
        return Refuse(request, http::status::bad_request, "minutes must be a whole number",
                      address);
      }
      edit.minutes = it->get<long long>();
    }
    // Each field is optional, but a body with none of them would change nothing.
    if (!edit.welcome && !edit.announce && !edit.minutes) {
      return Refuse(request, http::status::bad_request,
                    "the body gives none of welcome, announce and minutes", address);
    }
    answer = routes_.set_messages(address, edit);
  } else if (path == "/api/unban" || path == "/api/unmute") {
    const auto range = TextField(body, "address", kRangeTextLimit, true, why);
    if (!range) return Refuse(request, http::status::bad_request, why, address);
    answer = (path == "/api/unban" ? routes_.unban : routes_.unmute)(address, *range);
  } else if (path == "/api/joincode") {
    // No field is read, yet the body must still be a JSON object such as {} to get past the checks
    // above.
    answer = routes_.new_code(address);
  } else {
    // Each path left (kick, admit, tell, ban and mute) names a player, so slot and connection are
    // checked once for all of them.
    const auto player = PlayerField(body, why);
    if (!player) return Refuse(request, http::status::bad_request, why, address);
    const auto [slot, connection] = *player;
    if (path == "/api/kick" || path == "/api/admit") {
      answer = (path == "/api/kick" ? routes_.kick : routes_.admit)(address, slot, connection);
    } else if (path == "/api/tell") {
      const auto text = TextField(body, "text", kMessageLimit, true, why);
      if (!text) return Refuse(request, http::status::bad_request, why, address);
      answer = routes_.tell(address, slot, connection, *text);
    } else {
      std::optional<long long> minutes;
      // Absent or null minutes stay nullopt, meaning until lifted; otherwise 1 to kMaxBanMinutes.
      if (const auto it = body.find("minutes"); it != body.end() && !it->is_null()) {
        if (!it->is_number_integer() || it->get<long long>() < 1 ||
            it->get<long long>() > RelayApp::kMaxBanMinutes) {
          return Refuse(request, http::status::bad_request,
                        "minutes must be a positive whole number or null", address);
        }
        minutes = it->get<long long>();
      }
      const auto reason = TextField(body, "reason", kReasonLimit, false, why);
      if (!reason) return Refuse(request, http::status::bad_request, why, address);
      answer = (path == "/api/ban" ? routes_.ban : routes_.mute)(address, slot, connection, minutes,
                                                                 *reason);
    }
  }
  // Any other status from a route is cast straight to the HTTP status sent.
  if (answer.status == 200) {
    return Reply(request, http::status::ok, JsonText({{"ok", true}, {"message", answer.message}}),
                 "application/json");
  }
  return Error(request, static_cast<http::status>(answer.status), answer.message);
}

HttpResponse RequestHandler::Reply(const HttpRequest& request, HttpStatus status, std::string body,
                                   std::string_view content_type) {
  // The response's version follows the request's.
  HttpResponse response(status, request.version());
  response.set(http::field::content_type, content_type);
  response.set("Content-Security-Policy", kSecurityPolicy);
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  const std::string_view target = request.target();
  // The raw target is tested, so "/api/state?…" is also kept out of caches, while embedded files
  // may be cached.
  if (target.starts_with("/api") || target.starts_with("/metrics")) {
    response.set(http::field::cache_control, "no-store");
  }
  // Follows the request: on by default for HTTP/1.1, off for 1.0 unless the client asks.
  response.keep_alive(request.keep_alive());
  const bool head = request.method() == http::verb::head;
  response.body() = std::move(body);
  response.prepare_payload();
  // prepare_payload must run on the full body first: a 5120-byte GET body gives a HEAD answer with
  // Content-Length 5120 and no bytes.
  if (head) {
    // The length of what GET would send, without the bytes.
    const auto length = response.body().size();
    response.body().clear();
    response.content_length(length);
  }
  return response;
}

HttpResponse RequestHandler::Error(const HttpRequest& request, HttpStatus status,
                                   std::string message) {
  HttpResponse response =
      Reply(request, status, JsonText({{"error", std::move(message)}}), "application/json");
  // Error answers are never cached, even on a non-API path such as a missing file's 404.
  response.set(http::field::cache_control, "no-store");
  return response;
}

HttpResponse RequestHandler::Refuse(const HttpRequest& request, HttpStatus status,
                                    std::string message, std::uint32_t address) {
  const auto code = static_cast<unsigned>(status);
  // The log keeps the message as given, keyed by status code for the rate limit.
  log_.Limited(code, "Status page: refused a request from " + AddressText(address) + " (" +
                         std::to_string(code) + "): " + message + ".");
  std::string text = message;
  // The client sees it capitalized, with a full stop: "missing or wrong token" becomes "Missing or
  // wrong token.".
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return Error(request, status, text + ".");
}

}  // namespace quorvane::web
