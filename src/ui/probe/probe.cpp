/*
 * Runs a scripted client session against a server over one TCP socket and reports each step.
 * ParseArguments turns the command line into Options. Probe::Run chains Resolve, Connect,
 * ReceiveSlot, SendVersion, ReceiveCapacity, SendName, FirstSecond, an optional Watch and Quit
 * with &&, so the first step returning false stops the chain after setting result_.exit and
 * outcome via Fail. Every wait goes through Bounded, which starts one asio operation, arms the
 * shared timer and runs io_ until the operation completes. The timer, the signal handler and Fail
 * share socket_, interrupted_ and registered_. Tally parses the bytes received after registration
 * into messages and counts them.
 */
#include "ui/probe/probe.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "app/log_text.hpp"
#include "app/numbers.hpp"
#include "protocol/code_page.hpp"
#include "protocol/registration.hpp"
#include "protocol/wire.hpp"
#include "server/ipv4_text.hpp"

namespace quorvane::probe {
namespace {

// The same one-second window is used for the FirstSecond step and for each watch line.
constexpr auto kFirstSecond = std::chrono::seconds(1);

std::string Join(const std::set<int>& numbers) {
  std::string text;
  for (int n : numbers) text += (text.empty() ? "" : ", ") + std::to_string(n);
  return text;
}

std::string Plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void Tally::Feed(const std::uint8_t* data, std::size_t n) {
  // Once a shutdown notice or unparseable bytes are recorded, every later call returns at once, so
  // that verdict sticks for the rest of the run.
  if (shutdown_ || !garbage_.empty()) return;
  // New bytes are appended to whatever incomplete message the previous call left behind.
  pending_.insert(pending_.end(), data, data + n);
  std::size_t at = 0;
  // Two bytes are needed to see the kind byte, which decides the message length.
  while (pending_.size() - at >= 2) {
    const std::uint8_t* m = pending_.data() + at;
    const std::size_t waiting = pending_.size() - at;
    if (m[0] == wire::kEnvelopeByte) {
      // The server delivers only the inner message of an envelope, so the
      // one message a client gets that begins with '/' is the shutdown notice.
      if (m[1] != wire::kQuitByte) {
        garbage_ = DescribeForeignBytes(m, waiting);
        break;
      }
      // A partial shutdown notice stays in pending_ until the rest arrives.
      if (waiting < wire::kShutdownNotice.size()) break;
      if (std::memcmp(m, wire::kShutdownNotice.data(), wire::kShutdownNotice.size()) == 0) {
        shutdown_ = true;
      } else {
        garbage_ = DescribeForeignBytes(m, waiting);
      }
      break;
    }
    // An unknown kind has no length, so nothing after it can be framed; it becomes garbage.
    const auto length = wire::KindLength(m[1]);
    if (!length) {
      garbage_ = DescribeForeignBytes(m, waiting);
      break;
    }
    // An incomplete message waits for the next Feed; only whole messages are counted.
    if (waiting < *length) break;
    ++period_[m[1]];
    ++messages_;
    if (m[1] == wire::kKindText && m[0] == 0) {
      // The text is read only up to its first zero byte, so padding bytes do not end up in it.
      const std::string_view text(reinterpret_cast<const char*>(m + 2),
                                  ::strnlen(reinterpret_cast<const char*>(m + 2), *length - 2));
      if (text.starts_with("User ") && text.ends_with(" connected.")) ++connects_;
    } else if (m[1] == wire::kKindDeparture) {
      ++departures_;
    } else {
      // Byte 0 of every other message, including text with a non-zero first byte, is counted as a
      // sender slot. Departures add no sender.
      senders_.insert(m[0]);
    }
    at += *length;
  }
  // Only consumed bytes are dropped. After a break on garbage or shutdown, the offending bytes
  // remain, but Feed never reads them again.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

std::map<int, int> Tally::TakePeriod() {
  // A moved-from map is only valid-but-unspecified, so clear() makes sure the next period starts
  // empty.
  auto period = std::move(period_);
  period_.clear();
  return period;
}

std::string DescribeForeignBytes(const std::uint8_t* data, std::size_t n) {
  const std::string_view text(reinterpret_cast<const char*>(data), n);
  // At most 48 bytes are shown, escaped, with "..." inside the quotes when more arrived.
  std::string shown = EscapeForLog(text.substr(0, 48));
  shown = "\"" + shown + (n > 48 ? "...\"" : "\"");
  // A known protocol is named by its opening bytes; for example, a reply starting "HTTP/1.1 400"
  // is labeled as a web server.
  if (text.starts_with("HTTP/")) return shown + " (a web server answers)";
  if (text.starts_with("SSH-")) return shown + " (an SSH server answers)";
  if (text.starts_with("220")) return shown + " (a mail or FTP server answers)";
  return shown;
}

namespace {

// A port given on its own or after HOST: 1 to 65535, digits only.
std::optional<std::uint16_t> PortNumber(const std::string& text) {
  // Only plain digits pass, so "+80" or " 80" is refused before ParseInteger sees it.
  if (text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const auto port = ParseInteger(text, 1, 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

}  // namespace

Arguments ParseArguments(const std::vector<std::string>& args) {
  Arguments out;
  // refuse stores the message and returns out as it stands; the caller must check error before
  // using the options.
  auto refuse = [&out](std::string why) {
    out.error = std::move(why);
    return out;
  };
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      return out;
    }
    if (arg == "--watch") {
      out.options.watch = true;
    } else if (arg == "--json") {
      out.json = true;
    } else if (arg == "--name" || arg == "--timeout" || arg == "--source") {
      if (i + 1 >= args.size()) return refuse(arg + " needs a value");
      const std::string& value = args[++i];
      if (arg == "--name") {
        // One byte of the name buffer is left for the terminating zero that SendName keeps. The
        // limit counts bytes of the typed text, not characters.
        if (value.size() > registration::kNameLength - 1) {
          return refuse("--name takes at most 20 bytes, not '" + value + "'");
        }
        out.options.name = value;
      } else if (arg == "--source") {
        if (!ParseIPv4(value)) return refuse("--source takes an IPv4 address, not '" + value + "'");
        out.options.source = value;
      } else {
        char* end = nullptr;
        const double seconds = std::strtod(value.c_str(), &end);
        // The empty check is needed because strtod leaves end at the terminating zero of "". The
        // negated range test also refuses NaN. For example, "0.25" passes and "0.05" is refused.
        if (value.empty() || *end != '\0' || !(seconds >= 0.1 && seconds <= 3600)) {
          return refuse("--timeout takes seconds from 0.1 to 3600, not '" + value + "'");
        }
        // Fractions of a millisecond are truncated, so 0.1234 s becomes 123 ms.
        out.options.timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return refuse("unknown option '" + arg + "'");
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty() || positional.size() > 2) {
    return refuse("give HOST, HOST PORT or HOST:PORT");
  }
  std::string host = positional[0];
  std::optional<std::string> port_text;
  // HOST:PORT, as the server prints the address it can be reached at.
  if (const std::size_t colon = host.find(':'); colon != std::string::npos) {
    if (positional.size() == 2 || host.find(':', colon + 1) != std::string::npos || colon == 0) {
      return refuse("give HOST, HOST PORT or HOST:PORT, not '" + positional[0] + "'");
    }
    port_text = host.substr(colon + 1);
    host.resize(colon);
  } else if (positional.size() == 2) {
    port_text = positional[1];
  }
  out.options.host = host;
  // Without a port, options.port keeps the default from Options.
  if (port_text) {
    const auto port = PortNumber(*port_text);
    if (!port) return refuse("PORT must be a number from 1 to 65535, not '" + *port_text + "'");
    out.options.port = *port;
  }
  return out;
}

Probe::Probe(Options options, StepSink on_step, WatchSink on_watch)
    : options_(std::move(options)), on_step_(std::move(on_step)), on_watch_(std::move(on_watch)) {}

template <typename Start>
Probe::Io Probe::Bounded(Clock::duration timeout, Start start) {
  Io io;
  // After an interrupt no new operation starts and every step fails fast. Fail clears the flag
  // when it needs one more write.
  if (interrupted_) {
    io.ec = asio::error::operation_aborted;
    return io;
  }
  bool done = false;
  // Each call takes a new generation, and the same number is bumped again at the end. A timer
  // handler from this call that runs late therefore sees a different number.
  const unsigned generation = ++generation_;
  start([&io, &done](const error_code& ec, std::size_t n) {
    io.ec = ec;
    io.n = n;
    done = true;
  });
  timer_.expires_after(timeout);
  timer_.async_wait([this, generation, &io](const error_code& ec) {
    // A timer of an earlier call that fired just before it was cancelled
    // finds another generation and leaves this call alone.
    if (ec || generation != generation_) return;
    io.timed_out = true;
    error_code ignored;
    // Cancelling both the resolver and the socket makes whichever operation is pending complete
    // with an error, which ends the wait loop below.
    resolver_.cancel();
    socket_.cancel(ignored);
  });
  while (!done) io_.run_one();
  timer_.cancel();
  ++generation_;
  // If the operation succeeded in the same turn the timer fired, the result counts as success, not
  // as a timeout.
  if (!io.ec) io.timed_out = false;  // finished just as the time ran out
  return io;
}

Probe::Io Probe::ReadSome(std::uint8_t* data, std::size_t n, Clock::duration timeout) {
  // read_some returns as soon as any bytes arrive, so io.n may be less than n.
  return Bounded(timeout,
                 [&](auto complete) { socket_.async_read_some(asio::buffer(data, n), complete); });
}

Probe::Io Probe::ReadExactly(std::uint8_t* data, std::size_t n, Clock::duration timeout) {
  return Bounded(timeout, [&](auto complete) {
    // transfer_exactly waits for all n bytes. On error or timeout, io.n holds how many had already
    // arrived.
    asio::async_read(socket_, asio::buffer(data, n), asio::transfer_exactly(n), complete);
  });
}

Probe::Io Probe::WriteAll(const std::uint8_t* data, std::size_t n, Clock::duration timeout) {
  return Bounded(
      timeout, [&](auto complete) { asio::async_write(socket_, asio::buffer(data, n), complete); });
}

Result Probe::Run() {
  // The signal wait is armed before the first step, so Ctrl-C during any wait cancels the pending
  // operation.
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.async_wait([this](const error_code& ec, int) {
    if (ec) return;
    interrupted_ = true;
    error_code ignored;
    resolver_.cancel();
    socket_.cancel(ignored);
  });
  // With --watch off, (!watch || Watch()) is true without calling Watch. Each step that fails has
  // already filled result_ through Fail.
  const bool worked = Resolve() && Connect() && ReceiveSlot() && SendVersion() &&
                      ReceiveCapacity() && SendName() && FirstSecond() &&
                      (!options_.watch || Watch()) && Quit();
  if (worked) {
    result_.exit = Exit::kOk;
    result_.outcome = "The server works: it gave \"" + EscapeForLog(options_.name) + "\" slot " +
                      std::to_string(result_.slot) + " of " + std::to_string(result_.capacity) +
                      " and let it leave cleanly. A game client can connect to " + Where() + ".";
  }
  error_code ignored;
  // Cleanup runs on success and failure alike; closing a socket that Fail already closed has no
  // further effect.
  signals_.cancel(ignored);
  socket_.close(ignored);
  return result_;
}

std::string Probe::Limit() const {
  char text[32];
  // %g drops trailing zeros, so 5000 ms prints "5 s" and 1500 ms prints "1.5 s".
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(options_.timeout.count()) / 1000.0);
  return text;
}

std::string Probe::Where() const {
  return options_.host + ":" + std::to_string(options_.port);
}

void Probe::AddStep(const char* name, bool ok, Clock::time_point since, std::string detail) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - since).count();
  // The time is rounded to three decimals of a millisecond; for example, 12.34567 ms is stored as
  // 12.346.
  Step step{name, ok, std::round(ms * 1000) / 1000, std::move(detail)};
  result_.steps.push_back(step);
  if (on_step_) on_step_(step);
}

bool Probe::Fail(Exit exit, std::string outcome) {
  result_.exit = exit;
  result_.outcome = std::move(outcome);
  // Once the name was sent, the server holds a player for this connection, so it is asked to drop
  // it with a one-second limit. interrupted_ is cleared first because Bounded starts nothing while
  // it is set.
  if (registered_ && socket_.is_open()) {
    // Leave no user behind: ask to be dropped, then close.
    interrupted_ = false;
    WriteAll(wire::kQuitRequest.data(), wire::kQuitRequest.size(), std::chrono::seconds(1));
    registered_ = false;
  }
  error_code ignored;
  socket_.close(ignored);
  // Returning false lets each step end with return Fail(...) and stop the && chain in Run.
  return false;
}

bool Probe::FailInterrupted() {
  return Fail(Exit::kInterrupted, "Interrupted before the exchange ended.");
}

bool Probe::FailClosed(const char* step, const Io& io, std::string meaning) {
  const bool eof = io.ec == asio::error::eof;
  // The step gets Clock::now() as its start, so it is recorded with a time of about zero.
  AddStep(step, false, Clock::now(),
          eof ? "the server closed the connection" : "the connection broke: " + io.ec.message());
  return Fail(Exit::kClosed, "The server closed the connection " + meaning);
}

bool Probe::Resolve() {
  const auto since = Clock::now();
  asio::ip::tcp::resolver::results_type results;
  const Io io = Bounded(options_.timeout, [&](auto complete) {
    resolver_.async_resolve(asio::ip::tcp::v4(), options_.host, std::to_string(options_.port),
                            [&results, complete](const error_code& ec, auto found) {
                              results = found;
                              complete(ec, 0);
                            });
  });
  // The interrupt is checked first, so Ctrl-C during resolution is reported as an interruption,
  // not a resolve failure.
  if (interrupted_) return FailInterrupted();
  if (io.timed_out) {
    AddStep("resolve", false, since, "no answer from the name service");
    return Fail(Exit::kResolve, "cannot resolve " + options_.host +
                                    ": the name service did not answer within " + Limit() + ".");
  }
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    if (!address.is_v4()) continue;
    const std::string text = address.to_string();
    // endpoint_ takes the first IPv4 entry, since the address list is empty only then. Later
    // duplicates are dropped from the list while its order is kept.
    if (result_.addresses.empty()) endpoint_ = entry.endpoint();
    if (std::find(result_.addresses.begin(), result_.addresses.end(), text) ==
        result_.addresses.end()) {
      result_.addresses.push_back(text);
    }
  }
  // A resolver error and an answer with only non-IPv4 addresses both end with kResolve.
  if (io.ec || result_.addresses.empty()) {
    const std::string why = io.ec ? io.ec.message() : "it has no IPv4 address";
    AddStep("resolve", false, since, why);
    return Fail(Exit::kResolve, "cannot resolve " + options_.host + ": " + why +
                                    ". Check the spelling of the server's name or address.");
  }
  std::string list;
  for (const auto& a : result_.addresses) list += (list.empty() ? "" : ", ") + a;
  AddStep("resolve", true, since,
          options_.host + " has " +
              Plural(static_cast<int>(result_.addresses.size()), "IPv4 address", "IPv4 addresses") +
              ": " + list);
  return true;
}

bool Probe::Connect() {
  const auto since = Clock::now();
  // Set before connecting, so the JSON output names the target even when connecting fails.
  result_.connected_to = endpoint_.address().to_string() + ":" + std::to_string(options_.port);
  if (!options_.source.empty()) {
    // From the address asked for: the server sees the connection come from it.
    error_code ec;
    socket_.open(asio::ip::tcp::v4(), ec);
    // Port 0 lets the system choose the local port; only the address is fixed.
    if (!ec) socket_.bind({asio::ip::make_address_v4(options_.source, ec), 0}, ec);
    if (ec) {
      AddStep("connect", false, since, "cannot connect from " + options_.source);
      return Fail(Exit::kUnreachable, "Cannot connect from " + options_.source + " (" +
                                          ec.message() + "): is it an address of this computer?");
    }
  }
  const Io io = Bounded(options_.timeout, [&](auto complete) {
    socket_.async_connect(endpoint_, [complete](const error_code& ec) { complete(ec, 0); });
  });
  if (interrupted_) return FailInterrupted();
  const std::string target = result_.connected_to;
  // Both the probe's own timer and a timeout reported by the system count as a dropped connection.
  if (io.timed_out || io.ec == asio::error::timed_out) {
    AddStep("connect", false, since, "no answer from " + target);
    return Fail(Exit::kConnectTimeout,
                "No answer from " + target +
                    ": a firewall or a router in between drops the connection: forward TCP port " +
                    std::to_string(options_.port) +
                    " to the server and allow it through the server's firewall.");
  }
  if (io.ec == asio::error::connection_refused) {
    AddStep("connect", false, since, target + " refused the connection");
    return Fail(Exit::kRefused,
                "Nothing listens on " + target + ": is the server started, is it the right port?");
  }
  if (io.ec == asio::error::network_unreachable || io.ec == asio::error::host_unreachable) {
    AddStep("connect", false, since, io.ec.message());
    return Fail(Exit::kUnreachable,
                target + " cannot be reached from here (" + io.ec.message() +
                    "): this computer has no route to it; check the address and the network.");
  }
  // Any other connect error is reported with the unreachable status.
  if (io.ec) {
    AddStep("connect", false, since, io.ec.message());
    return Fail(Exit::kUnreachable, "Cannot connect to " + target + ": " + io.ec.message() + ".");
  }
  // Disables Nagle's algorithm, so the small registration writes are sent at once.
  socket_.set_option(asio::ip::tcp::no_delay(true));
  AddStep("connect", true, since, "connected to " + target);
  return true;
}

bool Probe::ReceiveSlot() {
  const auto since = Clock::now();
  std::array<std::uint8_t, 64> bytes{};
  // A server sends a single slot byte and then waits, so the buffer is larger than needed in order
  // to notice a chattier peer such as an SSH banner.
  const Io io = ReadSome(bytes.data(), bytes.size(), options_.timeout);
  if (interrupted_) return FailInterrupted();
  if (io.timed_out) {
    AddStep("slot", false, since, "no slot number within the time limit");
    return Fail(Exit::kNoAnswer,
                "The server accepted the connection but did not answer within " + Limit() +
                    ": it may be overloaded, or something else holds the port (a web server, for "
                    "example, waits for a request).");
  }
  if (io.ec) {
    return FailClosed("slot", io,
                      "without a word: the operator may have banned this address, the server may "
                      "be shutting down, or something else listens on this port.");
  }
  if (io.n > 1) {
    // A Quorvane server sends the one slot byte and waits for the version.
    const std::string shown = DescribeForeignBytes(bytes.data(), io.n);
    AddStep("slot", false, since, "more than one byte: " + shown);
    return Fail(Exit::kNotQuorvane,
                "Something else listens on this port: it is not a Quorvane server, or a different "
                "version. It sent " +
                    shown + ".");
  }
  if (bytes[0] == registration::kFullMarker) {
    // The full marker is recorded as a successful step, since the server answered correctly, but
    // the run still ends with kFull.
    AddStep("slot", true, since, "full marker (255): no free slot");
    return Fail(Exit::kFull,
                "The server is full: every slot is taken. Try again later, or ask the operator for "
                "more slots.");
  }
  if (bytes[0] == 0) {
    AddStep("slot", false, since, "slot 0, which no server gives");
    return Fail(Exit::kNotQuorvane,
                "The server is not a Quorvane server or a different version (it sent slot 0).");
  }
  result_.slot = bytes[0];
  // Slots are given lowest first, so every slot below ours is taken.
  result_.players_below = result_.slot - 1;
  AddStep("slot", true, since,
          "slot " + std::to_string(result_.slot) +
              (result_.players_below == 0
                   ? " (the lowest slot was free)"
                   : "; the slots below it are taken, so at least " +
                         Plural(result_.players_below, "other player is", "other players are") +
                         " on"));
  return true;
}

bool Probe::SendVersion() {
  const auto since = Clock::now();
  std::array<std::uint8_t, registration::kVersionLength> version{};
  const std::uint32_t bits = registration::kServerVersionBits;
  for (std::size_t i = 0; i < version.size(); ++i) {
    // The value is written lowest byte first; for instance, 0x0102 in four bytes goes out as 02 01
    // 00 00.
    version[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  const Io io = WriteAll(version.data(), version.size(), options_.timeout);
  if (interrupted_) return FailInterrupted();
  if (io.timed_out) {
    AddStep("version", false, since, "could not send within the time limit");
    return Fail(Exit::kNoAnswer, "The server does not take data: it may be overloaded.");
  }
  if (io.ec) return FailClosed("version", io, "after the slot number.");
  AddStep("version", true, since, "sent version 0.1");
  return true;
}

bool Probe::ReceiveCapacity() {
  const auto since = Clock::now();
  std::array<std::uint8_t, registration::kCapacityLength> bytes{};
  const Io io = ReadExactly(bytes.data(), bytes.size(), options_.timeout);
  if (interrupted_) return FailInterrupted();
  // Only an answer with no bytes at all is treated as silence or refusal. A partial answer falls
  // through and fails the fit check below.
  if (io.n == 0 && io.timed_out) {
    AddStep("capacity", false, since, "no capacity message within the time limit");
    return Fail(Exit::kNoAnswer, "The server did not answer the version within " + Limit() +
                                     ": it may be overloaded.");
  }
  if (io.n == 0 && io.ec) {
    const std::string what =
        io.ec == asio::error::eof ? "the server closed the connection" : io.ec.message();
    AddStep("capacity", false, since, what + " after the version");
    return Fail(Exit::kNotQuorvane,
                "The server refused this client's version (0.1) and closed the connection: it is a "
                "different version of the server, or not a Quorvane server.");
  }
  // Decimal digits, then a zero byte (the rest is padding); five digits
  // leave no room for the zero.
  std::size_t digits = 0;
  while (digits < bytes.size() && bytes[digits] >= '0' && bytes[digits] <= '9') ++digits;
  const bool fits =
      io.n == bytes.size() && digits > 0 && (digits == bytes.size() || bytes[digits] == 0);
  int capacity = 0;
  for (std::size_t i = 0; fits && i < digits; ++i) capacity = capacity * 10 + (bytes[i] - '0');
  error_code ignored;
  // Bytes already waiting after the capacity, before the name was even sent, do not belong to the
  // exchange.
  const bool more_waiting = fits && socket_.available(ignored) > 0;
  // A slot above the capacity is refused only for capacities up to 254. For example, slot 40 with
  // capacity 32 fails.
  if (!fits || capacity == 0 || (capacity <= 254 && result_.slot > capacity) || more_waiting) {
    const std::string shown = DescribeForeignBytes(bytes.data(), io.n);
    AddStep("capacity", false, since, "does not fit: " + shown);
    return Fail(Exit::kNotQuorvane,
                "The server is not a Quorvane server or a different version: its answer " + shown +
                    " does not fit the exchange; something else may listen on this port.");
  }
  result_.capacity = capacity;
  AddStep("capacity", true, since, "the server has " + Plural(capacity, "slot", "slots"));
  return true;
}

bool Probe::SendName() {
  const auto since = Clock::now();
  // Typed in UTF-8; sent in the clients' code page, as a game client does.
  const std::string sent = Utf8ToCp1252(options_.name);
  registration::Name name{};
  // The name is truncated after conversion and copied into a zero-filled buffer, so its last byte
  // stays zero.
  std::memcpy(name.data(), sent.data(), std::min(sent.size(), registration::kNameLength - 1));
  const Io io = WriteAll(name.data(), name.size(), options_.timeout);
  if (interrupted_) return FailInterrupted();
  if (io.timed_out) {
    AddStep("name", false, since, "could not send within the time limit");
    return Fail(Exit::kNoAnswer, "The server does not take data: it may be overloaded.");
  }
  if (io.ec) return FailClosed("name", io, "after the capacity message.");
  // From here on, any Fail sends the quit request before closing.
  registered_ = true;
  AddStep("name", true, since, "registered as \"" + EscapeForLog(options_.name) + "\"");
  return true;
}

bool Probe::FirstSecond() {
  const auto since = Clock::now();
  const auto end = since + kFirstSecond;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    // Each read is bounded by the time left in the second, so a timeout is the normal end of this
    // step.
    const Io io = ReadSome(buffer.data(), buffer.size(), end - now);
    if (interrupted_) return FailInterrupted();
    if (io.timed_out) break;
    if (io.ec) {
      // Cleared so that Fail does not try to send a quit request on a connection the server has
      // ended.
      registered_ = false;
      return FailClosed("notices", io,
                        "right after registration: the server may be shutting down, or the "
                        "operator removed this player.");
    }
    tally_.Feed(buffer.data(), io.n);
    if (tally_.shutdown()) {
      registered_ = false;
      AddStep("notices", false, since, "shutdown notice");
      return Fail(Exit::kClosed, "The server is shutting down: it sent its shutdown notice.");
    }
    if (!tally_.garbage().empty()) {
      AddStep("notices", false, since, "bytes that fit no message: " + tally_.garbage());
      return Fail(Exit::kNotQuorvane,
                  "The server sent bytes that fit no message: it is not a Quorvane server or a "
                  "different version.");
    }
  }
  // The first second's per-kind counts are dropped so the first watch line starts empty. The
  // running totals read below are kept.
  tally_.TakePeriod();
  std::string detail;
  if (tally_.messages() == 0) {
    detail = "nothing arrived in the first second";
  } else {
    detail = "in the first second: " + Plural(tally_.messages(), "message", "messages");
    if (tally_.connects() > 0)
      detail += ", " + Plural(tally_.connects(), "connect notice", "connect notices");
    if (tally_.departures() > 0) {
      detail += ", " + Plural(tally_.departures(), "departure notice", "departure notices");
    }
    if (!tally_.senders().empty()) detail += ", from slots " + Join(tally_.senders());
  }
  const int seen = static_cast<int>(tally_.senders().size());
  // The estimate is raised to the number of distinct senders: slot 2 implies 1 below, but senders
  // from slots 1, 5 and 7 make it 3.
  result_.players_below = std::max(result_.players_below, seen);
  if (result_.players_below > 0) {
    detail += "; at least " + Plural(result_.players_below, "other player", "other players") +
              " on the server (a client cannot learn the exact number)";
  }
  AddStep("notices", true, since, detail);
  return true;
}

bool Probe::Watch() {
  std::array<std::uint8_t, 4096> buffer{};
  int second = 0;
  std::size_t bytes = 0;
  auto tick = Clock::now() + kFirstSecond;
  for (;;) {
    const auto now = Clock::now();
    if (now >= tick) {
      // Lines are numbered from 1. The tick advances by exactly one second, so after a late read
      // several lines can be emitted in a row to catch up.
      WatchLine line{++second, tally_.TakePeriod(), bytes};
      bytes = 0;
      if (on_watch_) on_watch_(line);
      tick += kFirstSecond;
      continue;
    }
    // A read never waits past the next tick, so lines stay on schedule even when nothing arrives.
    const Io io = ReadSome(buffer.data(), buffer.size(), tick - now);
    if (interrupted_) {
      interrupted_ = false;  // the normal end of watching: quit cleanly
      return true;
    }
    if (io.timed_out) continue;
    if (io.ec) {
      registered_ = false;
      return FailClosed("watch", io, "while watching.");
    }
    bytes += io.n;
    tally_.Feed(buffer.data(), io.n);
    if (tally_.shutdown()) {
      registered_ = false;
      // The step's start is now, so it shows a time of about zero.
      AddStep("watch", false, Clock::now(), "shutdown notice");
      return Fail(Exit::kClosed, "The server shut down: it sent its shutdown notice.");
    }
    if (!tally_.garbage().empty()) {
      AddStep("watch", false, Clock::now(), "bytes that fit no message: " + tally_.garbage());
      return Fail(Exit::kNotQuorvane,
                  "The server sent bytes that fit no message: it is not a Quorvane server or a "
                  "different version.");
    }
  }
}

bool Probe::Quit() {
  const auto since = Clock::now();
  // The write counts against the same time budget as the wait for the close below.
  const Io sent = WriteAll(wire::kQuitRequest.data(), wire::kQuitRequest.size(), options_.timeout);
  if (sent.ec) {
    registered_ = false;
    if (interrupted_) return FailInterrupted();
    return FailClosed("quit", sent, "before the quit request.");
  }
  // Cleared once the request is written, so a Fail below does not send a second quit request.
  registered_ = false;
  // The server answers a quit request by closing the connection; whatever
  // else arrives before that is read and dropped.
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    const auto left = options_.timeout - (Clock::now() - since);
    const Io io = ReadSome(buffer.data(), buffer.size(), left);
    if (interrupted_) return FailInterrupted();
    // The left check covers a budget that ran out before the read began.
    if (io.timed_out || left <= Clock::duration::zero()) {
      AddStep("quit", false, since, "the connection stayed open after the quit request");
      return Fail(Exit::kNoAnswer, "The server did not end the session within " + Limit() +
                                       " of the quit request: it may be overloaded.");
    }
    // Any error, end of stream included, means the server closed the connection, which is the
    // expected end.
    if (io.ec) break;
  }
  AddStep("quit", true, since, "the server closed the connection after the quit request");
  return true;
}

}  // namespace quorvane::probe
