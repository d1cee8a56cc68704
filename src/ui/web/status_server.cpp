#include "ui/web/status_server.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "app/log_text.hpp"
#include "app/relay_app.hpp"
#include "platform/crypto.hpp"
#include "server/ban_list.hpp"
#include "ui/web/password.hpp"
#include "ui/web/password_worker.hpp"
#include "ui/web/web_files.hpp"

// g++ 12 reports -Wmismatched-new-delete on the frame of a coroutine that
// awaits Beast's composed operations (the frame's sized operator delete
// against its operator new, both Asio's own): a false positive, silenced
// for this file only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quorvane::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Stream = beast::basic_stream<asio::ip::tcp, Executor, beast::unlimited_rate_policy>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::string_view kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// What one session may buffer: a head and a body at their limits.
constexpr std::size_t kBufferLimit = kHeaderLimit + kBodyLimit + 1024;
// Addresses whose wrong passwords are remembered; the one idle longest goes first.
constexpr std::size_t kMaxRememberedAddresses = 1024;
// The same kind of refusal is logged at most once per period.
constexpr auto kLogPeriod = std::chrono::seconds(30);
// Kinds of rate-limited log lines besides the HTTP statuses.
constexpr unsigned kLogAddressCeiling = 1000;
constexpr unsigned kLogQueueFull = 1001;

std::string MakeToken() {
  std::array<std::uint8_t, 32> bytes;
  platform::RandomBytes(bytes);
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  for (const std::uint8_t byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0xFu];
  }
  return token;
}

// The password of a Basic Authorization value, or nullopt.
std::optional<std::string> BasicPassword(std::string_view authorization) {
  constexpr std::string_view kScheme = "Basic ";
  if (authorization.size() < kScheme.size() ||
      !beast::iequals(authorization.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  auto decoded = FromBase64(authorization.substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

// The media type of a Content-Type value, without parameters and blanks.
std::string_view MediaType(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && content_type.back() == ' ') content_type.remove_suffix(1);
  return content_type;
}

// An error of the HTTP parser itself (not of the connection under it).
bool IsParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string JsonText(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

class StatusServer::Core : public std::enable_shared_from_this<StatusServer::Core> {
 public:
  Core(asio::io_context& io, StatusServerConfig config, StatusRoutes routes,
       std::function<void(std::string)> log)
      : io_(io),
        config_(std::move(config)),
        routes_(std::move(routes)),
        log_(std::move(log)),
        acceptor_(io.get_executor()),
        checker_(config_.password_hash),
        worker_(config_.password_hash, config_.password_queue_limit, config_.password_cpu_share) {}

  bool Start();
  void Stop(std::function<void()> done);

  std::uint16_t port_ = 0;
  std::size_t sessions_ = 0;  // HTTP connections open now
  // HTTP connections open now by client address; only addresses with some.
  std::unordered_map<std::uint32_t, std::size_t> sessions_by_address_;
  std::uint64_t checks_run_ = 0;  // key derivations handed to worker_
  struct Failures {
    int count = 0;
    Clock::time_point not_before{};  // the end of the penalty time: no check before
    Clock::time_point last{};
  };
  std::unordered_map<std::uint32_t, Failures> failures_;  // by client address
  const StatusServerConfig& config() const { return config_; }
  std::chrono::milliseconds DelayFor(int failures) const;

 private:
  // Something pending that Stop must end: a socket and maybe a timer.
  struct Pending {
    Stream* stream = nullptr;
    Timer* timer = nullptr;
    Acceptor* acceptor = nullptr;
  };
  // Registers a pending operation holder for its lifetime.
  class Hold {
   public:
    Hold(std::shared_ptr<Core> core, Pending* pending) : core_(std::move(core)), pending_(pending) {
      core_->pending_.insert(pending_);
    }
    ~Hold() { core_->Release(pending_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::shared_ptr<Core> core_;
    Pending* pending_;
  };

  void Release(Pending* pending);
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Serve(Socket socket, std::uint32_t address);
  asio::awaitable<void> ServeRequests(Stream& stream, Timer& timer, std::uint32_t address);
  // The answer to one request; may wait for the worker's password check
  // (timer is the session's, cancelled when the result comes).
  asio::awaitable<Response> Answer(const Request& request, std::uint32_t address, Timer& timer);
  // The refusals of a password check: 401 (asking for one), and 429 or 503
  // answered at once with Retry-After and the connection closed.
  Response NeedPassword(const Request& request);
  Response TryLater(const Request& request, http::status status, std::chrono::milliseconds wait,
                    std::string message);
  // Counts a wrong password from address and starts its penalty time.
  void CountFailure(std::uint32_t address);
  Response Route(const Request& request, std::uint32_t address);
  Response Post(const Request& request, std::string_view path, std::uint32_t address);
  std::optional<Response> CheckHost(const Request& request, std::uint32_t address);
  Failures& FailuresOf(std::uint32_t address);

  Response Reply(const Request& request, http::status status, std::string body,
                 std::string_view content_type);
  Response Error(const Request& request, http::status status, std::string message);
  Response Refuse(const Request& request, http::status status, std::string message,
                  std::uint32_t address);
  // Logs a line of a kind (an HTTP status), at most one per kind and
  // kLogPeriod; the next one says how many were left out.
  void LogLimited(unsigned kind, const std::string& line);

  asio::io_context& io_;
  StatusServerConfig config_;
  StatusRoutes routes_;
  std::function<void(std::string)> log_;
  Acceptor acceptor_;
  bool loopback_ = true;
  bool stopped_ = false;
  std::unordered_set<Pending*> pending_;
  std::function<void()> on_stopped_;
  PasswordChecker checker_;  // of config_.password_hash (never matches when it is empty)
  PasswordWorker worker_;    // runs the derivations (its thread touches nothing here)
  // Addresses with a check at the worker now: one each at most.
  std::unordered_set<std::uint32_t> checking_;
  struct LogState {
    Clock::time_point last{};
    std::size_t quiet = 0;  // lines left out since the last one
  };
  std::unordered_map<unsigned, LogState> logged_;
};

std::chrono::milliseconds StatusServer::Core::DelayFor(int failures) const {
  if (failures <= 0) return std::chrono::milliseconds(0);
  auto delay = config_.auth_delay;
  for (int i = 1; i < failures && delay < config_.auth_delay_cap; ++i) delay *= 2;
  return std::min(delay, config_.auth_delay_cap);
}

bool StatusServer::Core::Start() {
  error_code ec;
  const auto address = asio::ip::make_address_v4(config_.address, ec);
  if (ec) {
    log_("Status page not started: '" + EscapeForLog(config_.address) +
         "' is not an IPv4 address.");
    return false;
  }
  loopback_ = address.is_loopback();
  if (!loopback_ && config_.password_hash.empty()) {
    log_("Status page not started: it would listen on " + config_.address +
         ", which other computers can reach, and no password is set. Run "
         "'quorvane-server --hash-password', type a password, and put the PASSWORD_HASH=... "
         "line it prints into the [Status] section of the settings file (or listen on "
         "127.0.0.1).");
    return false;
  }
  const asio::ip::tcp::endpoint endpoint(address, config_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    log_("Status page not started: cannot listen on " + config_.address + ":" +
         std::to_string(config_.port) + " (" + ec.message() + ").");
    return false;
  }
  port_ = acceptor_.local_endpoint(ec).port();
  log_("Status page on http://" + config_.address + ":" + std::to_string(port_) + "/");
  asio::co_spawn(io_, AcceptLoop(), asio::detached);
  return true;
}

void StatusServer::Core::Stop(std::function<void()> done) {
  stopped_ = true;
  if (done) on_stopped_ = std::move(done);
  error_code ignored;
  acceptor_.close(ignored);
  for (Pending* pending : pending_) {
    if (pending->stream != nullptr) pending->stream->socket().close(ignored);
    if (pending->timer != nullptr) pending->timer->cancel();
  }
  if (pending_.empty() && on_stopped_) asio::post(io_, std::exchange(on_stopped_, nullptr));
}

void StatusServer::Core::Release(Pending* pending) {
  pending_.erase(pending);
  if (stopped_ && pending_.empty() && on_stopped_) {
    asio::post(io_, std::exchange(on_stopped_, nullptr));
  }
}

asio::awaitable<void> StatusServer::Core::AcceptLoop() {
  auto self = shared_from_this();
  Pending pending;
  pending.acceptor = &acceptor_;
  Hold hold(self, &pending);
  while (!stopped_) {
    error_code ec;
    Socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) break;
    if (ec) {
      // Out of descriptors and the like: try again a little later.
      Timer pause(io_.get_executor());
      pause.expires_after(std::chrono::milliseconds(100));
      pending.timer = &pause;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      pending.timer = nullptr;
      continue;
    }
    if (sessions_ >= config_.max_connections) {
      socket.close(ec);
      LogLimited(static_cast<unsigned>(http::status::service_unavailable),
                 "Status page: " + std::to_string(config_.max_connections) +
                     " connections are open; a new one was closed.");
      continue;
    }
    const auto remote = socket.remote_endpoint(ec);
    const std::uint32_t address = ec ? 0 : remote.address().to_v4().to_uint();
    const auto from_address = sessions_by_address_.find(address);
    if (from_address != sessions_by_address_.end() &&
        from_address->second >= config_.max_connections_per_address) {
      socket.close(ec);
      LogLimited(kLogAddressCeiling,
                 "Status page: " + std::to_string(config_.max_connections_per_address) +
                     " connections are open from " + AddressText(address) +
                     "; a new one from there was closed.");
      continue;
    }
    // Counted here, not when the session begins: a burst of accepts must
    // see the ones before it.
    ++sessions_;
    ++sessions_by_address_[address];
    asio::co_spawn(io_, Serve(std::move(socket), address), asio::detached);
  }
}

asio::awaitable<void> StatusServer::Core::Serve(Socket socket, std::uint32_t address) {
  auto self = shared_from_this();
  Stream stream(std::move(socket));
  Timer timer(io_.get_executor());
  Pending pending;
  pending.stream = &stream;
  pending.timer = &timer;
  {
    Hold hold(self, &pending);
    error_code ec;
    try {
      co_await ServeRequests(stream, timer, address);
    } catch (const std::exception&) {
      // Nothing a client sends may end the relay: the connection just ends.
    }
    stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
    stream.socket().close(ec);
  }
  --sessions_;
  if (--sessions_by_address_[address] == 0) sessions_by_address_.erase(address);
}

asio::awaitable<void> StatusServer::Core::ServeRequests(Stream& stream, Timer& timer,
                                                        std::uint32_t address) {
  beast::flat_buffer buffer(kBufferLimit);
  error_code ec;
  auto token = [&ec] { return asio::redirect_error(asio::use_awaitable, ec); };
  for (bool first = true; !stopped_; first = false) {
    if (!first && buffer.size() == 0) {
      // Kept alive: the next request may take its time to begin.
      stream.expires_after(config_.idle_timeout);
      const std::size_t n = co_await stream.async_read_some(buffer.prepare(512), token());
      if (ec) co_return;
      buffer.commit(n);
    }
    // From its first byte, the whole request must arrive within the time.
    stream.expires_after(config_.head_timeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(kBodyLimit);
    co_await http::async_read_header(stream, buffer, parser, token());
    std::optional<http::status> refusal;
    std::string why;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      refusal = http::status::request_header_fields_too_large;
      why = "request head over " + std::to_string(kHeaderLimit) + " bytes";
    } else if (ec == http::error::body_limit) {
      // A Content-Length over the limit is found with the head.
      refusal = http::status::payload_too_large;
      why = "body over " + std::to_string(kBodyLimit) + " bytes";
    } else if (IsParseError(ec)) {
      refusal = http::status::bad_request;
      why = "malformed request (" + ec.message() + ")";
    } else if (ec) {
      co_return;  // closed, timed out, or stopped
    } else if (const auto length = parser.content_length(); length && *length > kBodyLimit) {
      refusal = http::status::payload_too_large;
      why = "body of " + std::to_string(*length) + " bytes";
    } else if (!parser.is_done()) {
      co_await http::async_read(stream, buffer, parser, token());
      if (ec == http::error::body_limit) {
        refusal = http::status::payload_too_large;
        why = "body over " + std::to_string(kBodyLimit) + " bytes";
      } else if (IsParseError(ec)) {
        refusal = http::status::bad_request;
        why = "malformed body (" + ec.message() + ")";
      } else if (ec) {
        co_return;
      }
    }
    if (stopped_) co_return;
    Response response;
    if (refusal) {
      // The stream cannot be trusted after this: answer and close.
      Request empty;
      empty.version(11);
      response = Refuse(empty, *refusal, why, address);
      response.keep_alive(false);
      response.prepare_payload();
    } else {
      const Request request = parser.release();
      response = co_await Answer(request, address, timer);
      if (stopped_) co_return;
    }
    const bool keep_alive = response.keep_alive();
    stream.expires_after(config_.head_timeout);
    co_await http::async_write(stream, response, token());
    if (ec || !keep_alive) co_return;
  }
}

asio::awaitable<Response> StatusServer::Core::Answer(const Request& request, std::uint32_t address,
                                                     Timer& timer) {
  if (auto refused = CheckHost(request, address)) co_return std::move(*refused);
  if (config_.password_hash.empty()) co_return Route(request, address);
  const auto field = request.find(http::field::authorization);
  if (field == request.end()) co_return NeedPassword(request);  // a browser's first ask: no guess
  const std::optional<std::string> password = BasicPassword(field->value());
  // An address in its penalty time, or with a check running, gets no
  // answer to its guess, not even from the remembered password: otherwise
  // guesses sent meanwhile would be compared with it at no cost.
  if (const auto it = failures_.find(address);
      it != failures_.end() && Clock::now() < it->second.not_before) {
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(it->second.not_before - Clock::now());
    LogLimited(429, "Status page: refused a password check from " + AddressText(address) +
                        " (429): " + std::to_string(it->second.count) +
                        " wrong in a row, waiting its penalty time.");
    co_return TryLater(request, http::status::too_many_requests, wait,
                       "Too many wrong passwords from this address; try again later.");
  }
  if (checking_.contains(address)) {
    LogLimited(429, "Status page: refused a password check from " + AddressText(address) +
                        " (429): another one from there is running.");
    co_return TryLater(request, http::status::too_many_requests, std::chrono::seconds(1),
                       "A password check from this address is running; try again later.");
  }
  if (!password) {
    CountFailure(address);
    co_return NeedPassword(request);
  }
  // The password that last matched costs one HMAC: the page's own requests
  // go straight through.
  if (!checker_.Remembers(*password)) {
    // The derivation runs on the worker; its result comes back here as a
    // posted handler that cancels the session's timer. The handler holds
    // only a weak reference: a session gone meanwhile is left alone.
    struct Result {
      std::optional<bool> match;
      Timer* timer = nullptr;
    };
    const auto result = std::make_shared<Result>();
    result->timer = &timer;
    timer.expires_at(Clock::time_point::max());
    const bool queued = worker_.Submit(*password, io_.get_executor(),
                                       [weak = std::weak_ptr<Result>(result)](bool match) {
                                         if (const auto held = weak.lock()) {
                                           held->match = match;
                                           held->timer->cancel();
                                         }
                                       });
    if (!queued) {
      LogLimited(kLogQueueFull,
                 "Status page: refused a password check from " + AddressText(address) + " (503): " +
                     std::to_string(config_.password_queue_limit) + " checks are waiting already.");
      co_return TryLater(request, http::status::service_unavailable, std::chrono::seconds(1),
                         "Too many password checks at once; try again later.");
    }
    ++checks_run_;
    checking_.insert(address);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    checking_.erase(address);
    if (stopped_) co_return Response{};
    if (!result->match) {  // only Stop cancels the wait without a result
      co_return TryLater(request, http::status::service_unavailable, std::chrono::seconds(1),
                         "The password check did not finish; try again.");
    }
    if (!*result->match) {
      CountFailure(address);
      co_return NeedPassword(request);
    }
    checker_.Remember(*password);
  }
  failures_.erase(address);
  co_return Route(request, address);
}

Response StatusServer::Core::NeedPassword(const Request& request) {
  Response response =
      Error(request, http::status::unauthorized, "This status page needs a password.");
  response.set(http::field::www_authenticate, "Basic realm=\"quorvane\"");
  response.prepare_payload();
  return response;
}

Response StatusServer::Core::TryLater(const Request& request, http::status status,
                                      std::chrono::milliseconds wait, std::string message) {
  Response response = Error(request, status, std::move(message));
  const auto seconds = std::max<std::int64_t>(1, (wait.count() + 999) / 1000);
  response.set(http::field::retry_after, std::to_string(seconds));
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

void StatusServer::Core::CountFailure(std::uint32_t address) {
  Failures& failures = FailuresOf(address);
  ++failures.count;
  const auto now = Clock::now();
  failures.last = now;
  failures.not_before = now + DelayFor(failures.count);
  LogLimited(401, "Status page: wrong password from " + AddressText(address) + " (" +
                      std::to_string(failures.count) + " in a row).");
}

std::optional<Response> StatusServer::Core::CheckHost(const Request& request,
                                                      std::uint32_t address) {
  if (!loopback_) return std::nullopt;  // the password protects it
  const auto field = request.find(http::field::host);
  const std::string_view host =
      field == request.end() ? std::string_view() : std::string_view(field->value());
  const std::string port = ":" + std::to_string(port_);
  for (const std::string& name :
       {std::string("127.0.0.1"), std::string("localhost"), config_.address}) {
    if (host == name + port || (port_ == 80 && host == name)) return std::nullopt;
  }
  return Refuse(request, http::status::misdirected_request,
                "Host '" + EscapeForLog(host.substr(0, 100)) + "' is not this status page",
                address);
}

StatusServer::Core::Failures& StatusServer::Core::FailuresOf(std::uint32_t address) {
  if (failures_.size() >= kMaxRememberedAddresses && !failures_.contains(address)) {
    const auto oldest = std::min_element(
        failures_.begin(), failures_.end(),
        [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    failures_.erase(oldest);
  }
  return failures_[address];
}

Response StatusServer::Core::Route(const Request& request, std::uint32_t address) {
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string_view query =
      path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
  const http::verb method = request.method();
  const bool get = method == http::verb::get || method == http::verb::head;
  auto wrong_method = [&](const char* allow) {
    Response response = Refuse(request, http::status::method_not_allowed,
                               "method " + EscapeForLog(std::string(request.method_string())) +
                                   " on " + EscapeForLog(path.substr(0, 100)),
                               address);
    response.set(http::field::allow, allow);
    return response;
  };

  if (path == "/api/state") {
    if (!get) return wrong_method("GET, HEAD");
    // events_after: only newer event-log rows; traffic_after: only newer
    // traffic points (the page keeps what it has). Both are optional.
    std::uint64_t after[2] = {0, 0};
    constexpr std::string_view kKeys[2] = {"events_after=", "traffic_after="};
    for (std::string_view rest = query; !rest.empty();) {
      const std::string_view pair = rest.substr(0, rest.find('&'));
      rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
      for (int k = 0; k < 2; ++k) {
        if (!pair.starts_with(kKeys[k])) continue;
        const std::string_view digits = pair.substr(kKeys[k].size());
        if (digits.empty() || digits.size() > 18 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos) {
          return Refuse(request, http::status::bad_request,
                        std::string(kKeys[k].substr(0, kKeys[k].size() - 1)) + " is not a number",
                        address);
        }
        after[k] = std::stoull(std::string(digits));
      }
    }
    return Reply(request, http::status::ok, routes_.state(after[0], after[1]), "application/json");
  }
  if (path == "/metrics") {
    if (!get) return wrong_method("GET, HEAD");
    return Reply(request, http::status::ok, routes_.metrics(),
                 "text/plain; version=0.0.4; charset=utf-8");
  }
  if (path == "/api/kick" || path == "/api/ban") {
    if (method != http::verb::post) return wrong_method("POST");
    return Post(request, path, address);
  }
  const EmbeddedFile* file = FindEmbeddedFile(path == "/" ? std::string_view("/index.html") : path);
  if (file == nullptr) {
    // Not logged: browsers look for files such as /favicon.ico by themselves.
    return Error(request, http::status::not_found, "No such page.");
  }
  if (!get) return wrong_method("GET, HEAD");
  return Reply(request, http::status::ok, std::string(file->bytes), ContentTypeFor(file->path));
}

Response StatusServer::Core::Post(const Request& request, std::string_view path,
                                  std::uint32_t address) {
  const auto header = [&](std::string_view name) {
    const auto field = request.find(name);
    return field == request.end() ? std::optional<std::string_view>()
                                  : std::optional<std::string_view>(field->value());
  };
  const auto token = header("X-Quorvane-Token");
  if (!token || !ConstantTimeEqual(*token, StatusServer::Token())) {
    return Refuse(request, http::status::forbidden, "missing or wrong token", address);
  }
  if (const auto site = header("Sec-Fetch-Site"); site && beast::iequals(*site, "cross-site")) {
    return Refuse(request, http::status::forbidden, "a request from another site", address);
  }
  if (const auto origin = header("Origin")) {
    const auto host = header("Host");
    if (!host || *origin != "http://" + std::string(*host)) {
      return Refuse(request, http::status::forbidden,
                    "Origin '" + EscapeForLog(origin->substr(0, 100)) + "' is not this page",
                    address);
    }
  }
  const auto type = header("Content-Type");
  if (!type || !beast::iequals(MediaType(*type), "application/json")) {
    return Refuse(request, http::status::unsupported_media_type,
                  "Content-Type must be application/json", address);
  }
  const Json body = Json::parse(request.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return Refuse(request, http::status::bad_request, "the body is not a JSON object", address);
  }
  const auto slot_field = body.find("slot");
  if (slot_field == body.end() || !slot_field->is_number_integer() ||
      slot_field->get<long long>() < 0 || slot_field->get<long long>() > 65535) {
    return Refuse(request, http::status::bad_request, "slot must be a whole number", address);
  }
  const int slot = static_cast<int>(slot_field->get<long long>());
  // The player as the page saw it: a slot alone could name whoever took it since.
  const auto connection_field = body.find("connection");
  if (connection_field == body.end() || !connection_field->is_number_unsigned()) {
    return Refuse(request, http::status::bad_request,
                  "connection must be the player's connection number from /api/state", address);
  }
  const auto connection = connection_field->get<std::uint64_t>();
  ApiAnswer answer;
  if (path == "/api/kick") {
    answer = routes_.kick(slot, connection);
  } else {
    std::optional<long long> minutes;
    if (const auto it = body.find("minutes"); it != body.end() && !it->is_null()) {
      if (!it->is_number_integer() || it->get<long long>() < 1 ||
          it->get<long long>() > RelayApp::kMaxBanMinutes) {
        return Refuse(request, http::status::bad_request,
                      "minutes must be a positive whole number or null", address);
      }
      minutes = it->get<long long>();
    }
    std::string reason;
    if (const auto it = body.find("reason"); it != body.end() && !it->is_null()) {
      if (!it->is_string() || it->get_ref<const std::string&>().size() > kReasonLimit) {
        return Refuse(request, http::status::bad_request,
                      "reason must be a text of at most " + std::to_string(kReasonLimit) + " bytes",
                      address);
      }
      reason = it->get<std::string>();
      // The ban list keeps one ban per line: no control characters.
      if (std::any_of(reason.begin(), reason.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        return Refuse(request, http::status::bad_request, "reason must not hold control characters",
                      address);
      }
    }
    answer = routes_.ban(slot, connection, minutes, reason);
  }
  if (answer.status == 200) {
    return Reply(request, http::status::ok, JsonText({{"ok", true}, {"message", answer.message}}),
                 "application/json");
  }
  return Error(request, static_cast<http::status>(answer.status), answer.message);
}

Response StatusServer::Core::Reply(const Request& request, http::status status, std::string body,
                                   std::string_view content_type) {
  Response response(status, request.version());
  response.set(http::field::content_type, content_type);
  response.set("Content-Security-Policy", kSecurityPolicy);
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  const std::string_view target = request.target();
  if (target.starts_with("/api") || target.starts_with("/metrics")) {
    response.set(http::field::cache_control, "no-store");
  }
  response.keep_alive(request.keep_alive());
  const bool head = request.method() == http::verb::head;
  response.body() = std::move(body);
  response.prepare_payload();
  if (head) {
    // The length of what GET would send, without the bytes.
    const auto length = response.body().size();
    response.body().clear();
    response.content_length(length);
  }
  return response;
}

Response StatusServer::Core::Error(const Request& request, http::status status,
                                   std::string message) {
  Response response =
      Reply(request, status, JsonText({{"error", std::move(message)}}), "application/json");
  response.set(http::field::cache_control, "no-store");
  return response;
}

Response StatusServer::Core::Refuse(const Request& request, http::status status,
                                    std::string message, std::uint32_t address) {
  const auto code = static_cast<unsigned>(status);
  LogLimited(code, "Status page: refused a request from " + AddressText(address) + " (" +
                       std::to_string(code) + "): " + message + ".");
  std::string text = message;
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return Error(request, status, text + ".");
}

void StatusServer::Core::LogLimited(unsigned kind, const std::string& line) {
  LogState& state = logged_[kind];
  const auto now = Clock::now();
  if (state.last != Clock::time_point{} && now - state.last < kLogPeriod) {
    ++state.quiet;
    return;
  }
  std::string text = line;
  if (state.quiet > 0) {
    text += " (" + std::to_string(state.quiet) + " more like it since the last line)";
  }
  state.last = now;
  state.quiet = 0;
  log_(std::move(text));
}

StatusServer::StatusServer(asio::io_context& io, StatusServerConfig config, StatusRoutes routes,
                           std::function<void(std::string)> log)
    : core_(std::make_shared<Core>(io, std::move(config), std::move(routes), std::move(log))) {}

StatusServer::~StatusServer() {
  core_->Stop(nullptr);  // a Stop that ran before keeps its done
}

bool StatusServer::Start() {
  return core_->Start();
}

std::uint16_t StatusServer::port() const {
  return core_->port_;
}

void StatusServer::Stop(std::function<void()> done) {
  core_->Stop(std::move(done));
}

std::size_t StatusServer::ConnectionCount() const {
  return core_->sessions_;
}

int StatusServer::FailureCount(std::uint32_t address) const {
  const auto it = core_->failures_.find(address);
  return it == core_->failures_.end() ? 0 : it->second.count;
}

std::chrono::milliseconds StatusServer::NextFailureDelay(std::uint32_t address) const {
  return core_->DelayFor(FailureCount(address) + 1);
}

std::uint64_t StatusServer::PasswordChecksRun() const {
  return core_->checks_run_;
}

std::size_t StatusServer::ConnectionCount(std::uint32_t address) const {
  const auto it = core_->sessions_by_address_.find(address);
  return it == core_->sessions_by_address_.end() ? 0 : it->second;
}

const std::string& StatusServer::Token() {
  static const std::string token = MakeToken();
  return token;
}

}  // namespace quorvane::web
