// The port mapper's steps: C++20 coroutines on the app's io_context, each
// network exchange bounded by a timer (UDP) or a stream deadline (HTTP).

#include "app/port_mapping/port_mapper.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/log_text.hpp"
#include "app/port_mapping/gateway_wire.hpp"
#include "app/port_mapping/upnp_text.hpp"
#include "platform/gateway.hpp"
#include "server/ipv4_text.hpp"

namespace quorvane::portmap {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::address_v4;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr int kUdpTries = 4;
// Removal at stop and exit holds up the end of the program: fewer tries and
// a shorter HTTP deadline (0.75 s and 2 s with the default wait).
constexpr int kRemovalUdpTries = 2;
constexpr int kRemovalHttpWaitFactor = 8;
constexpr int kSsdpWaitFactor = 8;
constexpr int kHttpWaitFactor = 20;
constexpr int kRetryCapFactor = 32;
// A device description or SOAP answer larger than this is refused.
constexpr std::uint64_t kHttpBodyLimit = 64 * 1024;
constexpr std::uint32_t kHttpHeaderLimit = 8 * 1024;
// Entries of the router's table read when looking for old forwardings.
constexpr int kMaxTableEntries = 128;
// Router text kept in a row.
constexpr std::size_t kRouterTextChars = 120;

// A UDP socket with the timer that ends one wait for an answer. The timer's
// handler holds the link, and cancels the socket only if the wait it was
// armed for is still the current one.
struct UdpLink {
  explicit UdpLink(asio::io_context& io) : socket(io), timer(io) {}
  udp::socket socket;
  asio::steady_timer timer;
  unsigned round = 0;

  static void Arm(const std::shared_ptr<UdpLink>& link, std::chrono::milliseconds wait) {
    link->timer.expires_after(wait);
    const unsigned armed = ++link->round;
    link->timer.async_wait([link, armed](const error_code& ec) {
      if (!ec && link->round == armed) {
        error_code ignored;
        link->socket.cancel(ignored);
      }
    });
  }
  void Disarm() {
    ++round;
    timer.cancel();
  }
};

std::string RouterText(std::string_view text) {
  return EscapeForLog(text.substr(0, kRouterTextChars));
}

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

struct SoapCall {
  std::optional<SoapOutcome> outcome;  // nothing: no answer, or not SOAP
  std::string body;
};

// What one UPnP fault says, for a row: "error 718 (the port is forwarded
// to another device already; the router says "ConflictInMappingEntry")".
std::string FaultText(const SoapOutcome& outcome) {
  std::string text = "error " + std::to_string(outcome.error_code);
  std::string words(UpnpErrorMeaning(outcome.error_code));
  if (!outcome.error_description.empty()) {
    if (!words.empty()) words += "; ";
    words += "the router says \"" + RouterText(outcome.error_description) + "\"";
  }
  if (!words.empty()) text += " (" + words + ")";
  return text;
}

}  // namespace

const char* PhaseName(MappingPhase phase) {
  switch (phase) {
    case MappingPhase::kOff:
      return "off";
    case MappingPhase::kTrying:
      return "trying";
    case MappingPhase::kMapped:
      return "mapped";
    case MappingPhase::kFailed:
      return "failed";
    case MappingPhase::kNotPublic:
      return "not_public";
  }
  return "off";
}

struct PortMapper::Steps : std::enable_shared_from_this<PortMapper::Steps> {
  Steps(asio::io_context& context, MappingSettings chosen, std::uint16_t game_port, Report rows,
        Changed on_change)
      : io(context),
        settings(std::move(chosen)),
        port(game_port),
        report(std::move(rows)),
        changed(std::move(on_change)),
        wait_timer(context) {}

  // One attempt's result.
  struct Outcome {
    enum Kind { kMapped, kNotPublic, kRefused, kNoRouter } kind = kRefused;
    std::vector<std::string> answers;  // kRefused: what each router protocol said (escaped)
    std::string external_text;         // kNotPublic: the address as the router gave it
    std::uint32_t external = 0;        // kMapped
    std::uint16_t external_port = 0;   // kMapped
    std::uint32_t lifetime = 0;        // kMapped: seconds granted; 0: until removed
  };
  static Outcome Of(Outcome::Kind kind) {
    Outcome outcome;
    outcome.kind = kind;
    return outcome;
  }
  // One protocol's part of an attempt: nothing (not spoken here, go on), or
  // an outcome that ends the attempt (mapped, not public), or a refusal
  // added to the answers.
  using Step = std::optional<Outcome>;

  asio::io_context& io;
  const MappingSettings settings;
  const std::uint16_t port;
  Report report;
  Changed changed;
  asio::steady_timer wait_timer;  // the lease and back-off waits

  MappingStatus status;
  bool started = false;
  bool stopping = false;
  bool abandoned = false;  // the owner went without Stop: remove nothing
  bool finished = false;
  std::vector<std::function<void()>> done;

  // The router asked and this machine's address toward it.
  std::uint32_t router = 0;
  std::uint32_t local = 0;
  // The live forwarding, if any.
  bool mapped = false;
  Protocol protocol = Protocol::kPcp;
  std::uint16_t external_port = 0;
  std::uint32_t external = 0;
  PcpMapRequest pcp;
  std::optional<ControlPoint> upnp;
  bool stale_checked = false;
  bool removing_now = false;  // Remove runs: the shorter HTTP deadline
  std::string last_row;       // the last failure row, written once however often it recurs

  void Row(const std::string& text) {
    if (report) report(text);
  }

  void SetStatus(MappingPhase phase) {
    status.phase = phase;
    status.protocol = phase == MappingPhase::kMapped ? ProtocolName(protocol) : "";
    status.router = router != 0 ? AddressText(router) : "";
    status.external = phase == MappingPhase::kMapped
                          ? AddressText(external) + ":" + std::to_string(external_port)
                          : "";
    if (changed) changed(status);
  }

  // Waits d or until Stop.
  awaitable<void> Wait(std::chrono::milliseconds d) {
    wait_timer.expires_after(d);
    error_code ec;
    co_await wait_timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }

  void Finish() {
    finished = true;
    SetStatus(MappingPhase::kOff);
    auto callbacks = std::move(done);
    for (auto& callback : callbacks) callback();
  }

  awaitable<void> Run() {
    auto self = shared_from_this();
    std::random_device random;
    for (auto& byte : pcp.nonce) byte = static_cast<std::uint8_t>(random());
    auto backoff = settings.retry_wait;
    while (!stopping) {
      SetStatus(MappingPhase::kTrying);
      Outcome outcome = co_await Attempt();
      if (stopping) break;
      if (outcome.kind == Outcome::kMapped) {
        backoff = settings.retry_wait;
        Row(MappedRow(router, port, protocol, external, external_port));
        last_row.clear();
        SetStatus(MappingPhase::kMapped);
        outcome = co_await KeepAlive(outcome.lifetime);
        if (stopping) break;
      }
      if (outcome.kind == Outcome::kNotPublic) {
        if (mapped) co_await Remove();  // of no use to anyone
        Row(NotPublicRow(EscapeForLog(outcome.external_text)));
        SetStatus(MappingPhase::kNotPublic);
        // Nothing to retry: the address stays what it is while the
        // connection does. Wait for Stop.
        while (!stopping) co_await Wait(std::chrono::hours(24));
        break;
      }
      const long long retry_seconds =
          std::chrono::duration_cast<std::chrono::seconds>(backoff).count();
      std::string row;
      if (outcome.kind == Outcome::kNoRouter) {
        row = NoRouterRow(port, retry_seconds);
      } else {
        std::string answers;
        for (const auto& answer : outcome.answers)
          answers += (answers.empty() ? "" : "; ") + answer;
        row = FailedRow(router, port, answers, retry_seconds);
      }
      // The same failure again is not written again (the wait in it may
      // differ: compared without it).
      const std::string key = row.substr(0, row.rfind("trying again"));
      if (key != last_row) Row(row);
      last_row = key;
      SetStatus(MappingPhase::kFailed);
      co_await Wait(backoff);
      backoff = std::min(backoff * 2, settings.retry_wait * kRetryCapFactor);
    }
    if (mapped && !abandoned) {
      const bool confirmed = co_await Remove();
      Row(RemovedRow(router, port, protocol, confirmed));
    }
    Finish();
  }

  // Renews at half of each lease until Stop or a renewal fails (its
  // outcome is returned).
  awaitable<Outcome> KeepAlive(std::uint32_t lifetime) {
    while (!stopping) {
      if (lifetime == 0) {
        co_await Wait(std::chrono::hours(24));  // a forwarding without end: nothing to renew
        continue;
      }
      co_await Wait(std::chrono::milliseconds(std::max<std::uint32_t>(lifetime / 2, 1) * 1000LL));
      if (stopping) break;
      const std::uint32_t before = external;
      const std::uint16_t before_port = external_port;
      const Step renewed = co_await Try(protocol);
      if (stopping) break;
      if (!renewed || renewed->kind != Outcome::kMapped) {
        Outcome failed = renewed.value_or(Outcome{});
        if (failed.kind == Outcome::kRefused && failed.answers.empty()) {
          failed.answers.push_back(std::string(ProtocolName(protocol)) +
                                   ": no answer to the renewal");
        }
        mapped = false;
        co_return failed;
      }
      lifetime = renewed->lifetime;
      if (external != before || external_port != before_port) {
        Row(MappedRow(router, port, protocol, external, external_port));
        SetStatus(MappingPhase::kMapped);
      }
    }
    co_return Of(Outcome::kMapped);
  }

  awaitable<Outcome> Attempt() {
    Outcome refused;
    std::optional<std::uint32_t> gateway =
        settings.gateway.empty() ? platform::DefaultGateway() : ParseIPv4(settings.gateway);
    if (!gateway) co_return Of(Outcome::kNoRouter);
    router = *gateway;
    {
      udp::socket probe(io);
      error_code ec;
      probe.open(udp::v4(), ec);
      if (!ec) probe.connect(udp::endpoint(address_v4(router), kGatewayUdpPort), ec);
      const auto mine = ec ? udp::endpoint{} : probe.local_endpoint(ec);
      if (ec) {
        refused.answers.push_back("nothing: this machine has no route to it");
        co_return refused;
      }
      local = mine.address().to_v4().to_uint();
    }
    for (const Protocol next : {Protocol::kPcp, Protocol::kNatPmp, Protocol::kUpnp}) {
      if (stopping) co_return refused;
      const Step step = co_await Try(next);
      if (!step) continue;
      if (step->kind != Outcome::kRefused) co_return *step;
      refused.answers.insert(refused.answers.end(), step->answers.begin(), step->answers.end());
    }
    co_return refused;
  }

  // Asks for (or renews) the forwarding with one protocol.
  awaitable<Step> Try(Protocol with) {
    switch (with) {
      case Protocol::kPcp:
        return TryPcp();
      case Protocol::kNatPmp:
        return TryNatPmp();
      case Protocol::kUpnp:
        break;
    }
    return TryUpnp();
  }

  static Outcome Refused(Protocol from, const std::string& said) {
    Outcome outcome;
    outcome.answers.push_back(std::string(ProtocolName(from)) + ": " + said);
    return outcome;
  }

  // The forwarding is in place: remembered for renewal and removal.
  Outcome Mapped(Protocol from, std::uint32_t address, std::uint16_t ext_port,
                 std::uint32_t lifetime) {
    mapped = true;
    protocol = from;
    external = address;
    external_port = ext_port;
    if (!IsPublicAddress(address)) {
      Outcome outcome = Of(Outcome::kNotPublic);
      outcome.external_text = AddressText(address);
      return outcome;
    }
    Outcome outcome = Of(Outcome::kMapped);
    outcome.external = address;
    outcome.external_port = ext_port;
    outcome.lifetime = lifetime;
    return outcome;
  }

  // Sends request to the router's port 5351 and waits for a datagram from
  // there that accept takes; up to kUdpTries sends, each wait twice the last.
  awaitable<std::optional<Bytes>> Exchange(
      Bytes request, std::function<bool(std::span<const std::uint8_t>)> accept, bool removing) {
    auto link = std::make_shared<UdpLink>(io);
    error_code ec;
    link->socket.open(udp::v4(), ec);
    if (ec) co_return std::nullopt;
    const udp::endpoint to(address_v4(router), kGatewayUdpPort);
    std::array<std::uint8_t, 1100> buffer{};
    auto wait = settings.answer_wait;
    const int tries = removing ? kRemovalUdpTries : kUdpTries;
    for (int attempt = 0; attempt < tries; ++attempt, wait *= 2) {
      if (stopping && !removing) co_return std::nullopt;
      co_await link->socket.async_send_to(asio::buffer(request), to,
                                          asio::redirect_error(use_awaitable, ec));
      if (ec) co_return std::nullopt;
      UdpLink::Arm(link, wait);
      while (true) {
        udp::endpoint from;
        const std::size_t size = co_await link->socket.async_receive_from(
            asio::buffer(buffer), from, asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted) break;  // this wait is over
        if (ec) {  // an ICMP error reported on the socket (Windows): no one listens
          link->Disarm();
          co_return std::nullopt;
        }
        const std::span<const std::uint8_t> datagram(buffer.data(), size);
        if (from == to && accept(datagram)) {
          link->Disarm();
          co_return Bytes(datagram.begin(), datagram.end());
        }
      }
    }
    co_return std::nullopt;
  }

  awaitable<Step> TryPcp(std::uint32_t lifetime_override = 1) {
    pcp.client_address = local;
    pcp.internal_port = port;
    pcp.suggested_external_port = port;
    pcp.lifetime = lifetime_override == 0 ? 0 : settings.lease_seconds;
    const PcpMapRequest sent = pcp;
    const auto bytes = co_await Exchange(
        EncodePcpMap(sent),
        [&sent](std::span<const std::uint8_t> d) { return ParsePcpMapAnswer(d, sent).has_value(); },
        lifetime_override == 0);
    if (!bytes) co_return std::nullopt;
    const PcpAnswer answer = *ParsePcpMapAnswer(*bytes, sent);
    if (answer.version == 0) co_return std::nullopt;  // a NAT-PMP router: asked next
    if (answer.result != kPcpSuccess)
      co_return Refused(Protocol::kPcp, PcpResultText(answer.result));
    if (lifetime_override == 0) co_return Of(Outcome::kMapped);
    if (!answer.external_ipv4) {
      co_return Refused(Protocol::kPcp, "an external address that is not IPv4");
    }
    co_return Mapped(Protocol::kPcp, answer.external_address, answer.external_port,
                     answer.lifetime);
  }

  awaitable<Step> TryNatPmp(std::uint32_t lifetime_override = 1) {
    const bool removing = lifetime_override == 0;
    std::uint32_t address = 0;
    if (!removing) {
      const auto bytes = co_await Exchange(
          NatPmpAddressRequest(),
          [](std::span<const std::uint8_t> d) {
            return ParseNatPmpAnswer(d, kNatPmpAddressOp).has_value();
          },
          false);
      if (!bytes) co_return std::nullopt;
      const NatPmpAnswer answer = *ParseNatPmpAnswer(*bytes, kNatPmpAddressOp);
      if (answer.result != 0) co_return Refused(Protocol::kNatPmp, NatPmpResultText(answer.result));
      address = answer.external_address;
    }
    const std::uint16_t wanted = removing ? 0 : port;
    const std::uint32_t lifetime = removing ? 0 : settings.lease_seconds;
    const std::uint16_t internal = port;
    const auto bytes = co_await Exchange(
        NatPmpMapRequest(port, wanted, lifetime),
        [internal](std::span<const std::uint8_t> d) {
          const auto answer = ParseNatPmpAnswer(d, kNatPmpMapTcpOp);
          return answer && (answer->result != 0 || answer->internal_port == internal);
        },
        removing);
    if (!bytes) {
      if (removing) co_return std::nullopt;
      co_return Refused(Protocol::kNatPmp, "no answer to the forwarding request");
    }
    const NatPmpAnswer answer = *ParseNatPmpAnswer(*bytes, kNatPmpMapTcpOp);
    if (answer.result != 0) co_return Refused(Protocol::kNatPmp, NatPmpResultText(answer.result));
    if (removing) co_return Of(Outcome::kMapped);
    co_return Mapped(Protocol::kNatPmp, address, answer.external_port, answer.lifetime);
  }

  // The LOCATION of the router's answer to an SSDP search, sent out of the
  // interface toward it; answers from any other device are ignored, and the
  // location must name the router itself.
  awaitable<std::optional<HttpUrl>> Discover() {
    auto link = std::make_shared<UdpLink>(io);
    error_code ec;
    link->socket.open(udp::v4(), ec);
    if (!ec) link->socket.bind(udp::endpoint(address_v4(local), 0), ec);
    if (!ec)
      link->socket.set_option(asio::ip::multicast::outbound_interface(address_v4(local)), ec);
    if (!ec) link->socket.set_option(asio::ip::multicast::hops(2), ec);
    if (ec) co_return std::nullopt;
    const auto wait = settings.answer_wait * kSsdpWaitFactor;
    const int mx = static_cast<int>(
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    const udp::endpoint group(asio::ip::make_address_v4(kSsdpGroup), kSsdpPort);
    for (const char* target : kIgdTargets) {
      const std::string search = SsdpSearch(target, mx);
      co_await link->socket.async_send_to(asio::buffer(search), group,
                                          asio::redirect_error(use_awaitable, ec));
      if (ec) co_return std::nullopt;
    }
    UdpLink::Arm(link, wait);
    std::array<char, 2048> buffer{};
    while (true) {
      udp::endpoint from;
      const std::size_t size = co_await link->socket.async_receive_from(
          asio::buffer(buffer), from, asio::redirect_error(use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return std::nullopt;
      if (ec) continue;
      if (from.address() != address_v4(router)) continue;
      const auto location = ParseSsdpLocation(std::string_view(buffer.data(), size));
      if (!location) continue;
      const auto url = ParseHttpUrl(*location);
      if (!url || url->host != router) continue;
      link->Disarm();
      co_return url;
    }
  }

  // One HTTP exchange with the router: nothing when it cannot be made in
  // time or the answer is not HTTP within the limits.
  awaitable<std::optional<HttpAnswer>> Http(const HttpUrl& url, http::verb verb, std::string body,
                                            std::string soap_action) {
    // Every local is made before the first suspension: g++ 12 destroys
    // locals declared after a co_await on an early co_return even when
    // they were never made.
    beast::tcp_stream stream(io);
    http::request<http::string_body> request{verb, url.path, 11};
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    error_code ec;
    request.set(http::field::host, AddressText(url.host) + ":" + std::to_string(url.port));
    request.set(http::field::user_agent, "quorvane-server");
    request.set(http::field::connection, "close");
    if (!soap_action.empty()) {
      request.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
      request.set("SOAPAction", soap_action);
    }
    request.body() = std::move(body);
    request.prepare_payload();
    parser.body_limit(kHttpBodyLimit);
    parser.header_limit(kHttpHeaderLimit);
    stream.expires_after(settings.answer_wait *
                         (removing_now ? kRemovalHttpWaitFactor : kHttpWaitFactor));
    co_await stream.async_connect(asio::ip::tcp::endpoint(address_v4(url.host), url.port),
                                  asio::redirect_error(use_awaitable, ec));
    if (!ec) co_await http::async_write(stream, request, asio::redirect_error(use_awaitable, ec));
    if (!ec)
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::nullopt;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    co_return HttpAnswer{parser.get().result_int(), std::move(parser.get().body())};
  }

  awaitable<SoapCall> Soap(const char* action, std::vector<SoapArgument> arguments) {
    const auto answer = co_await Http(upnp->control, http::verb::post,
                                      SoapEnvelope(upnp->service_type, action, arguments),
                                      SoapAction(upnp->service_type, action));
    if (!answer) co_return SoapCall{};
    co_return SoapCall{ParseSoapOutcome(answer->status, answer->body), answer->body};
  }

  std::vector<SoapArgument> MappingKey(std::uint16_t ext_port) const {
    return {{"NewRemoteHost", ""},
            {"NewExternalPort", std::to_string(ext_port)},
            {"NewProtocol", "TCP"}};
  }

  awaitable<bool> DeleteUpnp(std::uint16_t ext_port) {
    const auto call = co_await Soap("DeletePortMapping", MappingKey(ext_port));
    co_return call.outcome.has_value() && call.outcome->ok;
  }

  // Removes the forwardings of this port to this machine that carry this
  // server's description (left by a run that ended without removing them).
  awaitable<void> RemoveStale() {
    std::vector<std::uint16_t> stale;
    const std::string mine = MappingDescription(port);
    for (int index = 0; index < kMaxTableEntries && !stopping; ++index) {
      std::vector<SoapArgument> arguments;
      arguments.push_back({"NewPortMappingIndex", std::to_string(index)});
      const auto call = co_await Soap("GetGenericPortMappingEntry", std::move(arguments));
      if (!call.outcome || !call.outcome->ok) break;  // past the end (713), or not offered
      const auto entry = ParseMappingEntry(call.body);
      if (!entry) continue;
      if (entry->description == mine && entry->protocol == "TCP" &&
          ParseIPv4(entry->internal_client) == local) {
        stale.push_back(entry->external_port);
      }
    }
    int removed = 0;
    for (const std::uint16_t ext_port : stale) {
      if (co_await DeleteUpnp(ext_port)) ++removed;
    }
    if (removed > 0) Row(StaleRow(router, port, removed));
  }

  awaitable<Step> TryUpnp() {
    if (!upnp) {
      const auto location = co_await Discover();
      if (!location) co_return std::nullopt;
      const auto description = co_await Http(*location, http::verb::get, {}, {});
      if (!description || description->status != 200) {
        co_return Refused(Protocol::kUpnp, "a device description that could not be read");
      }
      upnp = FindWanConnection(description->body, *location);
      if (!upnp) {
        co_return Refused(Protocol::kUpnp, "a device description without a WAN connection service");
      }
    }
    if (!stale_checked) {
      stale_checked = true;
      co_await RemoveStale();
    }
    std::string external_text;
    const auto address_call = co_await Soap("GetExternalIPAddress", {});
    if (address_call.outcome && address_call.outcome->ok) {
      external_text = XmlElementText(address_call.body, "NewExternalIPAddress").value_or("");
    }
    std::optional<std::uint32_t> address;
    if (!external_text.empty()) {
      address = ParseIPv4(external_text);
      if (!address) {
        co_return Refused(Protocol::kUpnp, "an external address that is not IPv4: \"" +
                                               RouterText(external_text) + "\"");
      }
      if (!IsPublicAddress(*address)) {
        Outcome outcome = Of(Outcome::kNotPublic);
        outcome.external_text = external_text;
        co_return outcome;
      }
    }
    std::uint32_t lease = settings.lease_seconds;
    auto add = [&](std::uint32_t seconds) {
      auto arguments = MappingKey(port);
      arguments.push_back({"NewInternalPort", std::to_string(port)});
      arguments.push_back({"NewInternalClient", AddressText(local)});
      arguments.push_back({"NewEnabled", "1"});
      arguments.push_back({"NewPortMappingDescription", MappingDescription(port)});
      arguments.push_back({"NewLeaseDuration", std::to_string(seconds)});
      return Soap("AddPortMapping", std::move(arguments));
    };
    auto call = co_await add(lease);
    if (call.outcome && !call.outcome->ok && call.outcome->error_code == 725) {
      lease = 0;  // the router keeps only forwardings without end: removed at Stop
      call = co_await add(lease);
    }
    if (!call.outcome) co_return Refused(Protocol::kUpnp, "no usable answer to AddPortMapping");
    if (!call.outcome->ok) {
      if (!address && call.outcome->error_code == 501) {
        co_return Of(Outcome::kNotPublic);  // no address of its own, and it cannot forward
      }
      co_return Refused(Protocol::kUpnp, "AddPortMapping with " + FaultText(*call.outcome));
    }
    if (!address) {
      // Forwarding to an address nobody knows: of no use.
      mapped = true;
      protocol = Protocol::kUpnp;
      external_port = port;
      co_return Of(Outcome::kNotPublic);
    }
    co_return Mapped(Protocol::kUpnp, *address, port, lease);
  }

  // Removes the live forwarding; true when the router confirmed.
  awaitable<bool> Remove() {
    mapped = false;
    removing_now = true;
    Step step;
    switch (protocol) {
      case Protocol::kPcp:
        step = co_await TryPcp(0);
        break;
      case Protocol::kNatPmp:
        step = co_await TryNatPmp(0);
        break;
      case Protocol::kUpnp: {
        if (!upnp) co_return false;
        const bool deleted = co_await DeleteUpnp(external_port);
        co_return deleted;
      }
    }
    co_return step && step->kind == Outcome::kMapped;
  }
};

PortMapper::PortMapper(asio::io_context& io, MappingSettings settings, std::uint16_t port,
                       Report report, Changed changed)
    : steps_(std::make_shared<Steps>(io, std::move(settings), port, std::move(report),
                                     std::move(changed))) {}

PortMapper::~PortMapper() {
  if (steps_->stopping) return;
  steps_->stopping = true;
  steps_->abandoned = true;
  steps_->report = {};
  steps_->changed = {};
  steps_->wait_timer.cancel();
}

void PortMapper::Start() {
  if (steps_->started) return;
  steps_->started = true;
  asio::co_spawn(steps_->io, steps_->Run(), asio::detached);
}

void PortMapper::Stop(std::function<void()> done) {
  Steps& steps = *steps_;
  if (!steps.started) steps.finished = true;
  if (steps.finished) {
    if (done) asio::post(steps.io, std::move(done));
    return;
  }
  if (done) steps.done.push_back(std::move(done));
  steps.stopping = true;
  steps.wait_timer.cancel();
}

const MappingStatus& PortMapper::Status() const {
  return steps_->status;
}

}  // namespace quorvane::portmap
