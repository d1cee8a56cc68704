#pragma once
// RequestHandler: the status page's answer to one parsed request. A request
// and the client's address in, a response out; no sockets, no threads, no
// waiting. It checks the Host (on loopback), the password (Basic
// authorization; the per-address penalties and the remembered password
// through a Gatekeeper), routes and parses the query, guards the POSTs
// (token, fetch site, Origin, Content-Type) and their JSON bodies, and sets
// the headers every response carries. The app's data and actions come
// through StatusRoutes. Refusals are logged through a RefusalLog.
//
// A guess that needs a whole key derivation is not answered by Handle: it
// returns the password to check, the caller runs the derivation (see
// PasswordGate) and Checked gives the answer.
//
// Thread rule: one thread (the page's I/O thread); the routes, the
// Gatekeeper and the log are called on it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/web/refusal_log.hpp"
#include "ui/web/request_reader.hpp"

namespace quorvane::web {

inline constexpr std::size_t kReasonLimit = 200;    // bytes of a ban reason
inline constexpr std::size_t kMessageLimit = 400;   // bytes of a message to players
inline constexpr std::size_t kRangeTextLimit = 18;  // "255.255.255.255/32"
inline constexpr std::size_t kPreviewLimit = 1000;  // bytes of each text to preview

// What POST /api/messages changes: each value given (an empty text clears it).
struct MessagesEdit {
  std::optional<std::string> welcome;
  std::optional<std::string> announce;
  std::optional<long long> minutes;
};

// What an operation route answers: 200 gives {"ok": true, "message": ...},
// any other status {"error": message}.
struct ApiAnswer {
  unsigned status = 200;
  std::string message;
};

// What /api/state's query asks for: only what is newer than these marks.
struct StateMarks {
  std::uint64_t events_after = 0;   // event-log rows by number
  std::uint64_t traffic_after = 0;  // traffic points by time (seconds since 1970)
  std::uint64_t chat_after = 0;     // chat lines by number
};

// The work behind the routes. Each runs on the I/O thread during a request.
struct StatusRoutes {
  // An operation on one player, named by slot and connection (see kick).
  using PlayerAction =
      std::function<ApiAnswer(std::uint32_t from, int slot, std::uint64_t connection)>;
  // A ban or mute of one player: minutes none = until lifted.
  using PlayerPenalty =
      std::function<ApiAnswer(std::uint32_t from, int slot, std::uint64_t connection,
                              std::optional<long long> minutes, const std::string& reason)>;
  // The lifting of a ban or mute of an address or range as written ("a.b.c.d[/n]").
  using RangeAction = std::function<ApiAnswer(std::uint32_t from, const std::string& range)>;

  // GET /api/state: JSON with the rows, traffic points and chat lines newer than the marks.
  std::function<std::string(const StateMarks& marks)> state;
  std::function<std::string()> metrics;  // GET /metrics: Prometheus text
  // POST /api/kick and /api/ban name a player by slot and connection (the
  // "connection" of /api/state's player rows): a slot that now holds
  // another connection must be refused, never acted on. from: the
  // requester's address (IPv4, host order), for the log.
  PlayerAction kick;
  PlayerPenalty ban;
  PlayerAction admit;  // POST /api/admit: lets a player held in the lobby in
  PlayerPenalty mute;  // POST /api/mute: keeps the player's texts from the others
  // POST /api/say: text (UTF-8, no control characters) to every player.
  std::function<ApiAnswer(std::uint32_t from, const std::string& text)> say;
  // POST /api/tell: text to the player in slot, still on that connection.
  std::function<ApiAnswer(std::uint32_t from, int slot, std::uint64_t connection,
                          const std::string& text)>
      tell;
  // POST /api/unban and /api/unmute: lift the ban or the mute on an address or range.
  RangeAction unban;
  RangeAction unmute;
  // POST /api/joincode: makes and saves a fresh join code.
  std::function<ApiAnswer(std::uint32_t from)> new_code;
  // GET /api/messages: JSON {"welcome", "announce", "minutes"}, the values in force.
  std::function<std::string()> messages;
  // POST /api/messages: sets each value the edit gives, in that order,
  // stopping at the first refusal; the answers joined.
  std::function<ApiAnswer(std::uint32_t from, const MessagesEdit& edit)> set_messages;
  // POST /api/preview: JSON of the messages players would receive from
  // these texts (UTF-8, no control characters), without changing anything.
  std::function<std::string(const std::string& welcome, const std::string& announce)> preview;
};

// The password side as the handler sees it: whether a password is set,
// each address's wrong guesses and penalty time, and the password that last
// matched. Addresses are IPv4 in host order. Called on the handler's thread.
class Gatekeeper {
 public:
  struct Penalty {
    int failures = 0;                   // wrong passwords in a row
    std::chrono::milliseconds wait{0};  // left of its penalty time; zero: none
  };
  virtual ~Gatekeeper() = default;
  // True when the page has a password.
  virtual bool PasswordSet() const = 0;
  // The address's wrong guesses and what is left of its penalty time.
  virtual Penalty PenaltyOf(std::uint32_t address) const = 0;
  // True while a derivation for a guess of the address runs or waits.
  virtual bool Checking(std::uint32_t address) const = 0;
  // True when `password` is the one that last matched (no derivation).
  virtual bool Remembers(std::string_view password) const = 0;
  // Remembers `password`, which a derivation found right.
  virtual void Remember(std::string_view password) = 0;
  // Counts a wrong guess of the address, starts its penalty time; the count in a row.
  virtual int CountFailure(std::uint32_t address) = 0;
  // Forgets the address's wrong guesses (it gave the password).
  virtual void Forgive(std::uint32_t address) = 0;
};

// How a key derivation the handler asked for ended.
enum class CheckResult { match, mismatch, queue_full, unfinished };

// Where the page listens, as the handler needs it.
struct HandlerSettings {
  std::string address = "127.0.0.1";     // the configured listening address
  std::uint16_t port = 0;                // the bound port
  bool loopback = true;                  // the Host is checked on loopback only
  std::string token;                     // what POSTs carry in X-Quorvane-Token
  std::size_t password_queue_limit = 0;  // named by the log line of a full queue
};

class RequestHandler {
 public:
  // What Handle decided: a response, or (response empty) the password to
  // derive before Checked answers.
  struct Outcome {
    std::optional<HttpResponse> response;
    std::string password;
  };

  // gate and log must outlive the handler.
  RequestHandler(HandlerSettings settings, StatusRoutes routes, Gatekeeper& gate, RefusalLog& log);

  // The answer to `request` from `address` (IPv4, host order).
  Outcome Handle(const HttpRequest& request, std::uint32_t address);
  // The answer to `request` once the derivation of `password` (from
  // Handle's Outcome) ended with `result`.
  HttpResponse Checked(const HttpRequest& request, std::uint32_t address, std::string_view password,
                       CheckResult result);
  // The refusal of a request that could not be read (RequestReader's bad);
  // it closes the connection.
  HttpResponse Unreadable(HttpStatus status, const std::string& why, std::uint32_t address);

 private:
  HttpResponse Route(const HttpRequest& request, std::uint32_t address);
  HttpResponse State(const HttpRequest& request, std::string_view query, std::uint32_t address);
  HttpResponse Post(const HttpRequest& request, std::string_view path, std::uint32_t address);
  std::optional<HttpResponse> CheckHost(const HttpRequest& request, std::uint32_t address);
  HttpResponse NeedPassword(const HttpRequest& request);
  HttpResponse WrongPassword(const HttpRequest& request, std::uint32_t address);
  // 429 or 503 with Retry-After, closing the connection.
  HttpResponse TryLater(const HttpRequest& request, HttpStatus status,
                        std::chrono::milliseconds wait, std::string message);
  HttpResponse Reply(const HttpRequest& request, HttpStatus status, std::string body,
                     std::string_view content_type);
  HttpResponse Error(const HttpRequest& request, HttpStatus status, std::string message);
  // Error, and a rate-limited log line naming the address and why.
  HttpResponse Refuse(const HttpRequest& request, HttpStatus status, std::string message,
                      std::uint32_t address);

  HandlerSettings settings_;
  StatusRoutes routes_;
  Gatekeeper& gate_;
  RefusalLog& log_;
};

}  // namespace quorvane::web
