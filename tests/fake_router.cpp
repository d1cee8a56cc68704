/*
 * Runs a fake router on a thread of its own that drives an asio io_context. Open binds the
 * NAT-PMP/PCP socket on port 5351, the SSDP multicast socket on 1900 and an HTTP acceptor on a
 * kernel-chosen port, then spawns one coroutine for each. Datagrams are answered by AnswerUdp or
 * AnswerSsdp and HTTP requests by Handle, each working from a copy of the behaviour taken under
 * the mutex. Everything the router does is written into the record through Note, which then wakes
 * WaitFor. The constructor blocks until Open has succeeded or failed, and the destructor stops the
 * io_context and joins the thread.
 */
#include "fake_router.hpp"

#if !defined(_WIN32)

#include <future>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/asio.hpp"
#include "router_namespaces.hpp"
#include "server/ipv4_text.hpp"

namespace quorvane::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Epoch sent in every NAT-PMP and PCP answer; it stays the same for the router's whole life.
constexpr std::uint32_t kEpoch = 1000;
// Service type named in the device description and used as the namespace of every SOAP response.
constexpr char kService[] = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Appends the low 16 bits big-endian; e.g. 0x1234 appends 0x12 then 0x34.
void Put16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xff));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}
// Appends four bytes big-endian, high half first; e.g. 0x01020304 appends 01 02 03 04.
void Put32(Bytes& out, std::uint32_t value) {
  Put16(out, value >> 16);
  Put16(out, value & 0xffff);
}
// Reads two big-endian bytes; the caller checks that both exist.
std::uint32_t Get16(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 8) | at[1];
}
std::uint32_t Get32(const std::uint8_t* at) {
  return (Get16(at) << 16) | Get16(at + 2);
}

// The text between <name> and </name> (arguments are written without a
// prefix); "" when absent.
std::string Argument(const std::string& body, const std::string& name) {
  // Only the first occurrence counts; the value starts after "<" name ">", which is name.size() +
  // 2 characters, and "" comes back when either tag is missing.
  const auto open = body.find("<" + name + ">");
  if (open == std::string::npos) return "";
  const auto begin = open + name.size() + 2;
  const auto end = body.find("</" + name + ">", begin);
  return end == std::string::npos ? "" : body.substr(begin, end - begin);
}

// Wraps a SOAP body in the standard envelope with the SOAP encoding style.
std::string Envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>\r\n";
}

std::string Done(const std::string& action, const std::string& arguments) {
  return Envelope("<u:" + action + "Response xmlns:u=\"" + kService + "\">" + arguments +
                  "</u:" + action + "Response>");
}

// Builds a SOAP fault carrying a UPnPError with code and description; Handle sends it with HTTP
// 500.
std::string Fault(int code, const std::string& description) {
  return Envelope(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
      std::to_string(code) + "</errorCode><errorDescription>" + description +
      "</errorDescription></UPnPError></detail></s:Fault>");
}

// Texts for the codes this router raises; any other code, such as 714 or 401, gets "Error".
const char* FaultName(int code) {
  switch (code) {
    case 718:
      return "ConflictInMappingEntry";
    case 606:
      return "Action not authorized";
    case 501:
      return "Action Failed";
    default:
      return "Error";
  }
}

}  // namespace

// Shared between FakeRouter and the router thread; the thread holds its own shared_ptr, so Parts
// outlives whichever side finishes first.
struct FakeRouter::Parts {
  std::mutex mutex;
  std::condition_variable changed;
  FakeRouterBehaviour behaviour;  // guarded by mutex
  FakeRouterRecord record;        // guarded by mutex
  asio::io_context io;
  // Host-order IPv4 address the sockets bind to; 0 when the constructor's text did not parse.
  std::uint32_t address = 0;
  // Set by Open before any coroutine starts, then read by AnswerSsdp for the LOCATION header.
  std::uint16_t http_port = 0;  // the router's thread

  // Returns a copy, so handlers build their answers without holding the lock.
  FakeRouterBehaviour Behaviour() {
    std::lock_guard lock(mutex);
    return behaviour;
  }
  // Applies change under the lock and notifies only after releasing it, so a woken WaitFor can
  // take the mutex at once.
  template <class Change>
  void Note(Change change) {
    {
      std::lock_guard lock(mutex);
      change(record);
    }
    changed.notify_all();
  }

  // PCP and NAT-PMP answers, or nothing to send.
  Bytes AnswerUdp(const std::uint8_t* in, std::size_t size) {
    const FakeRouterBehaviour b = Behaviour();
    const std::uint32_t external = ParseIPv4(b.external).value_or(0);
    Bytes out;
    // kSilent keeps the socket bound but answers nothing; requests shorter than two bytes are
    // dropped too.
    if (b.udp == FakeRouterBehaviour::Udp::kSilent || size < 2) return out;
    // Version 0, opcode 0 asks for the external address; the reply opcode is 128 + 0, and the
    // address is appended only on success, making 8 bytes on failure and 12 on success.
    if (in[0] == 0 && in[1] == 0) {  // NAT-PMP: the external address
      out = {0, 128};
      Put16(out, b.natpmp_result);
      Put32(out, kEpoch);
      if (b.natpmp_result == 0) Put32(out, external);
      if (b.natpmp_result != 0) Note([](FakeRouterRecord& r) { ++r.refusals; });
      return out;
    }
    // Opcode 2 (TCP map) needs 12 bytes: internal port at offset 4, requested lifetime at 8.
    if (in[0] == 0 && in[1] == 2 && size >= 12) {  // NAT-PMP: map TCP
      const std::uint32_t internal = Get16(in + 4);
      const std::uint32_t lifetime = Get32(in + 8);
      out = {0, 130};
      Put16(out, b.natpmp_result);
      Put32(out, kEpoch);
      if (b.natpmp_result != 0) {
        Note([](FakeRouterRecord& r) { ++r.refusals; });
        return out;
      }
      Put16(out, internal);
      // The external port granted equals the internal one; a lifetime of 0 is a deletion and
      // reports external port 0.
      Put16(out, lifetime == 0 ? 0 : internal);
      Put32(out, lifetime);
      Note([lifetime](FakeRouterRecord& r) { ++(lifetime == 0 ? r.removals : r.maps); });
      return out;
    }
    // PCP version 2, opcode 1 (MAP), with the full 24-byte header plus 36-byte MAP body.
    if (in[0] == 2 && in[1] == 1 && size >= 60) {  // PCP MAP
      // Answered in NAT-PMP form: version 0, opcode 129, result 1, then the epoch; nothing is
      // counted.
      if (b.udp == FakeRouterBehaviour::Udp::kNatPmpOnly) {
        out = {0, 129, 0, 1};
        Put32(out, kEpoch);
        return out;
      }
      const std::uint32_t lifetime = Get32(in + 4);
      // Response header: 0x81 is the response bit plus opcode 1, then the result, the echoed
      // lifetime, the epoch and 12 reserved zero bytes, 24 bytes in all; the 36 copied MAP bytes
      // make 60.
      out = {2, 0x81, 0, b.pcp_result};
      Put32(out, lifetime);
      Put32(out, kEpoch);
      out.insert(out.end(), 12, 0);
      out.insert(out.end(), in + 24, in + 60);  // the mapping part as asked
      // The assigned port (the internal one) and ::ffff:external.
      out[42] = in[40];
      out[43] = in[41];
      std::fill(out.begin() + 44, out.begin() + 54, 0);
      out[54] = 0xff;
      out[55] = 0xff;
      for (int i = 0; i < 4; ++i) out[56 + i] = static_cast<std::uint8_t>(external >> (24 - 8 * i));
      // A refused request counts only as a refusal, whatever its lifetime.
      const bool refused = b.pcp_result != 0;
      Note([lifetime, refused](FakeRouterRecord& r) {
        ++(refused ? r.refusals : lifetime == 0 ? r.removals : r.maps);
      });
      return out;
    }
    return out;
  }

  // The answer to an SSDP search for a gateway device ("": none).
  std::string AnswerSsdp(const std::string& search) {
    // rfind with position 0 is a prefix test; any search not naming InternetGatewayDevice gets no
    // answer.
    if (!Behaviour().upnp || search.rfind("M-SEARCH", 0) != 0 ||
        search.find("InternetGatewayDevice") == std::string::npos) {
      return "";
    }
    // LOCATION points at the HTTP acceptor on the router's own address, so http_port must be set
    // before this runs.
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
           "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
           "USN: uuid:00000000-0000-0000-0000-000000000001::urn:schemas-upnp-org:device:"
           "InternetGatewayDevice:1\r\nEXT:\r\nSERVER: test/1.0 UPnP/1.1 fake/1.0\r\n"
           "LOCATION: http://" +
           AddressText(address) + ":" + std::to_string(http_port) + "/rootDesc.xml\r\n\r\n";
  }

  // Answers each datagram with what answer makes of it (empty: no answer).
  awaitable<void> ServeDatagrams(udp::socket socket,
                                 std::function<Bytes(const std::uint8_t*, std::size_t)> answer) {
    // One buffer is reused for every datagram; answer sees only the size bytes received.
    std::array<std::uint8_t, 1500> buffer{};
    while (true) {
      udp::endpoint from;
      error_code ec;
      const std::size_t size = co_await socket.async_receive_from(
          asio::buffer(buffer), from, asio::redirect_error(use_awaitable, ec));
      // operation_aborted, which io.stop or closing the socket produces, ends the coroutine; any
      // other receive error just skips that datagram.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      const Bytes reply = answer(buffer.data(), size);
      // A failed send lands in ec and is ignored; the loop goes on.
      if (!reply.empty()) {
        co_await socket.async_send_to(asio::buffer(reply), from,
                                      asio::redirect_error(use_awaitable, ec));
      }
    }
  }

  // Serves only GET /rootDesc.xml and POST /ctl/IPConn; every other request gets 404.
  std::pair<http::status, std::string> Handle(const http::request<http::string_body>& request) {
    if (request.method() == http::verb::get && request.target() == "/rootDesc.xml") {
      return {http::status::ok,
              "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
              "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
              "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
              "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</"
              "deviceType><serviceList><service><serviceType>urn:schemas-upnp-org:service:"
              "WANCommonInterfaceConfig:1</serviceType><serviceId>c</serviceId><controlURL>/ctl/"
              "CmnIfCfg</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/c.xml</SCPDURL></"
              "service></serviceList><deviceList><device><deviceType>urn:schemas-upnp-org:device:"
              "WANConnectionDevice:1</deviceType><serviceList><service><serviceType>" +
                  std::string(kService) +
                  "</serviceType><serviceId>i</serviceId><controlURL>/ctl/IPConn</controlURL>"
                  "<eventSubURL>/evt</eventSubURL><SCPDURL>/i.xml</SCPDURL></service></"
                  "serviceList></device></deviceList></device></deviceList></device></root>"};
    }
    if (request.method() != http::verb::post || request.target() != "/ctl/IPConn") {
      return {http::status::not_found, "not found"};
    }
    // The action is what follows '#' in SOAPAction with a closing quote dropped, e.g.
    // "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping" in quotes yields
    // AddPortMapping; no '#' yields "".
    const std::string soap_action(request["SOAPAction"]);
    const auto hash = soap_action.find('#');
    std::string action = hash == std::string::npos ? "" : soap_action.substr(hash + 1);
    if (!action.empty() && action.back() == '"') action.pop_back();
    const std::string& body = request.body();
    const FakeRouterBehaviour b = Behaviour();
    const std::string port_text = Argument(body, "NewExternalPort");
    // Every control request is logged before dispatch, including unknown actions and ones that
    // fault, e.g. "DeletePortMapping 1500".
    Note([&](FakeRouterRecord& r) {
      r.actions.push_back(action + (port_text.empty() ? "" : " " + port_text));
    });
    // Counts a refusal and builds the 500 reply with the code's text.
    const auto fault = [this](int code) {
      Note([](FakeRouterRecord& r) { ++r.refusals; });
      return std::pair{http::status::internal_server_error, Fault(code, FaultName(code))};
    };
    if (action == "GetExternalIPAddress") {
      return {http::status::ok,
              Done(action, "<NewExternalIPAddress>" + b.external + "</NewExternalIPAddress>")};
    }
    // An empty or non-numeric port becomes 0.
    const std::uint16_t port =
        static_cast<std::uint16_t>(std::atoi(port_text.empty() ? "0" : port_text.c_str()));
    if (action == "AddPortMapping") {
      if (b.add_fault != 0) return fault(b.add_fault);
      // Any entry with the same port is replaced; the new one goes to the end of the table and
      // counts as a map.
      Note([&](FakeRouterRecord& r) {
        std::erase_if(r.table, [port](const FakeForwarding& f) { return f.port == port; });
        r.table.push_back({port, Argument(body, "NewInternalClient"),
                           Argument(body, "NewPortMappingDescription")});
        ++r.maps;
      });
      return {http::status::ok, Done(action, "")};
    }
    if (action == "DeletePortMapping") {
      bool found = false;
      // found is set only when an entry was removed; otherwise fault 714 is sent and counted as a
      // refusal.
      Note([&](FakeRouterRecord& r) {
        found =
            std::erase_if(r.table, [port](const FakeForwarding& f) { return f.port == port; }) > 0;
        if (found) ++r.removals;
      });
      if (!found) return fault(714);
      return {http::status::ok, Done(action, "")};
    }
    if (action == "GetGenericPortMappingEntry") {
      // A missing index reads as 0; an index past the end gets fault 713, built here directly, so
      // it adds no refusal.
      const auto index =
          static_cast<std::size_t>(std::atoi(Argument(body, "NewPortMappingIndex").c_str()));
      FakeForwarding entry;
      {
        std::lock_guard lock(mutex);
        if (index >= record.table.size())
          return {http::status::internal_server_error, Fault(713, "SpecifiedArrayIndexInvalid")};
        // The entry is copied under the lock; the response text is built after releasing it.
        entry = record.table[index];
      }
      return {http::status::ok,
              Done(action, "<NewRemoteHost></NewRemoteHost><NewExternalPort>" +
                               std::to_string(entry.port) +
                               "</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>" +
                               std::to_string(entry.port) +
                               "</NewInternalPort><NewInternalClient>" + entry.client +
                               "</NewInternalClient><NewEnabled>1</NewEnabled><"
                               "NewPortMappingDescription>" +
                               entry.description +
                               "</NewPortMappingDescription><NewLeaseDuration>0</"
                               "NewLeaseDuration>")};
    }
    // Every other action gets fault 401 and counts as a refusal.
    return fault(401);
  }

  awaitable<void> ServeHttp(asio::ip::tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // The ten-second expiry covers both the read and the write on this connection.
    stream.expires_after(std::chrono::seconds(10));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    error_code ec;
    // One request per connection; a read error or timeout drops the connection unanswered.
    co_await http::async_read(stream, buffer, request, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    auto [status, body] = Handle(request);
    // Version 11 is HTTP/1.1; Connection: close matches closing after this one reply.
    http::response<http::string_body> response{status, 11};
    response.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
    response.set(http::field::connection, "close");
    response.body() = std::move(body);
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
    // Both directions are shut down after the write; errors from the write or shutdown are
    // ignored.
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }

  awaitable<void> Accept(asio::ip::tcp::acceptor acceptor) {
    while (true) {
      error_code ec;
      auto socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      // Each connection gets its own coroutine on the same io_context; failed accepts other than
      // abort are skipped.
      if (!ec) asio::co_spawn(io, ServeHttp(std::move(socket)), asio::detached);
    }
  }

  // In the router's thread: the sockets, then the loop.
  bool Open() {
    // Each step runs only if every earlier one succeeded; the first error skips the rest, and Open
    // returns false before any coroutine is spawned, so io.run never starts.
    error_code ec;
    const auto here = asio::ip::address_v4(address);
    udp::socket gateway(io);
    gateway.open(udp::v4(), ec);
    // The PCP/NAT-PMP socket binds to the router's own address on 5351.
    if (!ec) gateway.bind(udp::endpoint(here, 5351), ec);
    udp::socket ssdp(io);
    if (!ec) ssdp.open(udp::v4(), ec);
    // reuse_address lets another socket on the host bind port 1900 too.
    if (!ec) ssdp.set_option(asio::socket_base::reuse_address(true), ec);
    // Bound to the wildcard address so datagrams sent to the multicast group arrive; the group is
    // joined on the router's interface.
    if (!ec) ssdp.bind(udp::endpoint(asio::ip::address_v4::any(), 1900), ec);
    if (!ec) {
      ssdp.set_option(
          asio::ip::multicast::join_group(asio::ip::make_address_v4("239.255.255.250"), here), ec);
    }
    asio::ip::tcp::acceptor acceptor(io);
    if (!ec) acceptor.open(asio::ip::tcp::v4(), ec);
    // Port 0 lets the kernel choose; the chosen port is read back below.
    if (!ec) acceptor.bind(asio::ip::tcp::endpoint(here, 0), ec);
    if (!ec) acceptor.listen(16, ec);
    if (ec) return false;
    // Recorded before the coroutines start, so every SSDP answer names the right port.
    http_port = acceptor.local_endpoint().port();
    asio::co_spawn(io,
                   ServeDatagrams(std::move(gateway),
                                  [this](const std::uint8_t* in, std::size_t size) {
                                    return AnswerUdp(in, size);
                                  }),
                   asio::detached);
    asio::co_spawn(io,
                   ServeDatagrams(std::move(ssdp),
                                  [this](const std::uint8_t* in, std::size_t size) {
                                    const std::string answer = AnswerSsdp(
                                        std::string(reinterpret_cast<const char*>(in), size));
                                    return Bytes(answer.begin(), answer.end());
                                  }),
                   asio::detached);
    asio::co_spawn(io, Accept(std::move(acceptor)), asio::detached);
    return true;
  }
};

FakeRouter::FakeRouter(const std::string& namespace_name, const std::string& address,
                       FakeRouterBehaviour behaviour)
    : parts_(std::make_shared<Parts>()) {
  parts_->behaviour = std::move(behaviour);
  parts_->address = ParseIPv4(address).value_or(0);
  // The promise carries Open's result out of the thread; capturing it by reference holds because
  // the constructor waits on ready before opened goes away.
  std::promise<bool> opened;
  auto ready = opened.get_future();
  thread_ = std::thread([parts = parts_, namespace_name, &opened] {
    // An empty namespace name stays in the caller's namespace; Open runs after Enter on the same
    // thread.
    const bool entered = namespace_name.empty() || RouterNamespaces::Enter(namespace_name);
    const bool open = entered && parts->Open();
    opened.set_value(open);
    // run blocks until the destructor calls io.stop.
    if (open) parts->io.run();
  });
  // Blocks until the thread has reported whether the sockets opened.
  ok_ = ready.get();
}

FakeRouter::~FakeRouter() {
  // stop makes run return; when the thread already ended after a failed Open, join returns at
  // once.
  parts_->io.stop();
  thread_.join();
}

// Takes effect on the next request, since each handler copies the behaviour when it starts;
// waiters are not woken.
void FakeRouter::SetBehaviour(FakeRouterBehaviour behaviour) {
  std::lock_guard lock(parts_->mutex);
  parts_->behaviour = std::move(behaviour);
}

void FakeRouter::AddForwarding(FakeForwarding forwarding) {
  std::lock_guard lock(parts_->mutex);
  parts_->record.table.push_back(std::move(forwarding));
}

bool FakeRouter::WaitFor(const std::function<bool(const FakeRouterRecord&)>& done,
                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(parts_->mutex);
  // The predicate is checked at once and again after each notify from Note, spurious wakeups
  // included; the result is its last value.
  return parts_->changed.wait_for(lock, timeout, [&] { return done(parts_->record); });
}

// Returns a copy taken under the lock.
FakeRouterRecord FakeRouter::Record() {
  std::lock_guard lock(parts_->mutex);
  return parts_->record;
}

}  // namespace quorvane::test

#endif
