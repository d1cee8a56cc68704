#pragma once
// The text side of UPnP Internet Gateway Device control, as far as this
// server needs it: the SSDP search and its answer, the device description
// (where to send commands), and the SOAP commands GetExternalIPAddress,
// AddPortMapping, DeletePortMapping and GetGenericPortMappingEntry with
// their answers. Everything read here came from a device on the network
// and is hostile: the parsers look only inside the text they are given and
// return nothing for what is not well formed. Sizes are bounded by the
// caller (one datagram, an HTTP body limit).
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::portmap {

inline constexpr std::uint16_t kSsdpPort = 1900;
inline constexpr char kSsdpGroup[] = "239.255.255.250";

// An M-SEARCH datagram for search_target, answers within mx seconds.
std::string SsdpSearch(std::string_view search_target, int mx);
// The search targets asked for: the gateway device versions 1 and 2.
inline constexpr const char* kIgdTargets[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2"};

// An http:// URL with an IPv4 address for host (routers give addresses, and
// this client resolves no names).
struct HttpUrl {
  std::uint32_t host = 0;  // host order
  std::uint16_t port = 80;
  std::string path = "/";  // begins with '/'
};
std::optional<HttpUrl> ParseHttpUrl(std::string_view text);
// reference (absolute URL, absolute path or relative path) resolved
// against base.
std::optional<HttpUrl> ResolveUrl(const HttpUrl& base, std::string_view reference);

// The LOCATION of an SSDP answer: "HTTP/1.1 200" whose ST names a gateway
// device or a WAN connection service. Nothing for anything else (another
// client's M-SEARCH, a NOTIFY, a different device).
std::optional<std::string> ParseSsdpLocation(std::string_view datagram);

// Where to send commands: the first WANIPConnection (2, then 1) or
// WANPPPConnection service of a device description, with its controlURL
// resolved against the description's URLBase or else location.
struct ControlPoint {
  std::string service_type;
  HttpUrl control;
};
std::optional<ControlPoint> FindWanConnection(std::string_view description,
                                              const HttpUrl& location);

// The text of the first element whose local name (after any "prefix:") is
// name, with XML character references decoded; "" for an empty element.
// Nothing when there is none, it holds other elements, or a reference is
// unknown.
std::optional<std::string> XmlElementText(std::string_view xml, std::string_view name);
// text with & < > " ' as character references.
std::string XmlEscape(std::string_view text);

struct SoapArgument {
  std::string_view name;
  std::string value;  // escaped when written
};
// The SOAPAction header's value: "SERVICE#ACTION" with its quotes.
std::string SoapAction(std::string_view service_type, std::string_view action);
// The envelope of one call.
std::string SoapEnvelope(std::string_view service_type, std::string_view action,
                         std::span<const SoapArgument> arguments);

// What a SOAP call's answer says: done (HTTP 200 with an envelope), or the
// UPnP error (HTTP 500 with a fault: errorCode and errorDescription). Nothing
// for any other answer.
struct SoapOutcome {
  bool ok = false;
  int error_code = 0;             // 0 when ok or the fault named none
  std::string error_description;  // as the router wrote it (escape before showing)
};
std::optional<SoapOutcome> ParseSoapOutcome(unsigned http_status, std::string_view body);
// The meaning of common UPnP error codes, for the event log; "" if unknown.
std::string_view UpnpErrorMeaning(int code);

// One entry of the router's forwarding table (GetGenericPortMappingEntry).
struct MappingEntry {
  std::uint16_t external_port = 0;
  std::string protocol;
  std::string internal_client;
  std::string description;
};
std::optional<MappingEntry> ParseMappingEntry(std::string_view body);

}  // namespace quorvane::portmap
