// The port mapping's readers of router answers: whatever a router (or
// anything on the network pretending to be one) sends, nothing reads out of
// bounds or throws, a PCP success always carries the request's nonce, text
// that was escaped reads back as written, and a row built from router text
// is one line without control characters.
//
// Input: byte 0 selects the reader; the rest is the answer.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/log_text.hpp"
#include "app/port_mapping/gateway_wire.hpp"
#include "app/port_mapping/mapping_text.hpp"
#include "app/port_mapping/upnp_text.hpp"
#include "platform/gateway.hpp"

#include "check.hpp"

namespace {

namespace portmap = quorvane::portmap;

bool OneCleanLine(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0: {
      portmap::PcpMapRequest request;
      request.nonce.fill(7);
      request.internal_port = 1500;
      if (const auto answer = portmap::ParsePcpMapAnswer(bytes, request);
          answer && answer->version == 2 && answer->result == portmap::kPcpSuccess) {
        Check(bytes.size() >= 60 && bytes.size() <= 1100 && bytes.size() % 4 == 0);
        Check(std::all_of(bytes.begin() + 24, bytes.begin() + 36, [](auto b) { return b == 7; }));
      }
      break;
    }
    case 1:
      for (const std::uint8_t op : {portmap::kNatPmpAddressOp, portmap::kNatPmpMapTcpOp}) {
        if (const auto answer = portmap::ParseNatPmpAnswer(bytes, op);
            answer && answer->result == 0) {
          Check(bytes.size() >= (op == portmap::kNatPmpAddressOp ? 12u : 16u));
        }
      }
      break;
    case 2:
      if (const auto location = portmap::ParseSsdpLocation(text)) {
        if (const auto url = portmap::ParseHttpUrl(*location)) Check(url->path.front() == '/');
      }
      break;
    case 3: {
      const auto base = portmap::ParseHttpUrl("http://192.168.1.1:5000/desc/root.xml");
      if (const auto found = portmap::FindWanConnection(text, *base)) {
        Check(!found->control.path.empty() && found->control.path.front() == '/');
        Check(OneCleanLine(found->control.path));
      }
      break;
    }
    case 4:
      for (const unsigned status : {200u, 500u}) {
        if (const auto outcome = portmap::ParseSoapOutcome(status, text)) {
          Check(outcome->ok == (status == 200));
          Check(outcome->error_code >= 0 && outcome->error_code <= 9999);
          Check(outcome->error_description.size() <= 200);
        }
      }
      (void)portmap::ParseMappingEntry(text);
      break;
    case 5: {
      // Escaped text reads back as written (blanks at either end aside).
      const std::string trimmed(text.substr(0, std::min<std::size_t>(text.size(), 512)));
      if (trimmed.find('\0') == std::string::npos &&
          (trimmed.empty() || (trimmed.front() > ' ' && trimmed.back() > ' '))) {
        const auto back =
            portmap::XmlElementText("<u:a>" + portmap::XmlEscape(trimmed) + "</u:a>", "a");
        Check(back && *back == trimmed);
      }
      (void)portmap::XmlElementText(text, "NewExternalIPAddress");
      break;
    }
    case 6:
      Check(OneCleanLine(portmap::NotPublicRow(quorvane::EscapeForLog(text))));
      break;
    case 7:
      (void)quorvane::platform::GatewayFromRouteTable(text);
      break;
  }
  return 0;
}
