// SSDP, device description and SOAP text for UPnP gateway control.

#include "app/port_mapping/upnp_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "server/ipv4_text.hpp"

namespace quorvane::portmap {
namespace {

// The byte is cast to unsigned char before std::tolower because passing a negative char (any byte
// of 0x80 or above) to it is undefined.
char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Sizes are compared first, so std::equal never reads past the end of b.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// A text shorter than the prefix fails at once; otherwise only its head of prefix.size()
// characters is compared.
bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// Strips spaces, tabs, CR and LF from both ends, so a header line cut at '\n' loses its trailing
// "\r" too; " 200\r" becomes "200".
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                           text.front() == '\n')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The whole trimmed text must be digits that fit Number: "80x" fails the end check, "" fails, and
// "70000" for std::uint16_t gives result_out_of_range and so nothing.
template <typename Number>
std::optional<Number> ParseDecimal(std::string_view text) {
  text = Trim(text);
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ':' counts as a name character, so a prefixed tag such as "u:Foo" is read as one name and
// LocalName splits it afterwards.
bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.' ||
         c == ':';
}

// One element found in the text: where its content begins and ends.
struct ElementSpan {
  // For a self-closing element all three offsets are the same position, just past its "/>".
  std::size_t content_begin = 0;
  std::size_t content_end = 0;
  std::size_t after = 0;  // just past the end tag
};

// The local part of a tag name ("u:Foo" -> "Foo").
std::string_view LocalName(std::string_view name) {
  // The last colon is used; a name without one comes back unchanged.
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first element named name (local part) at or after from whose content
// holds no element of the same name; nothing when none closes.
std::optional<ElementSpan> FindElement(std::string_view xml, std::string_view name,
                                       std::size_t from) {
  // The scan moves one past each '<', so end tags, "<!" and "<?" give an empty tag name (their
  // second character is not a name character) and are skipped.
  std::size_t at = from;
  while (at < xml.size()) {
    const auto open = xml.find('<', at);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t end_name = open + 1;
    while (end_name < xml.size() && IsNameChar(xml[end_name])) ++end_name;
    const std::string_view tag = xml.substr(open + 1, end_name - open - 1);
    at = open + 1;
    if (tag.empty() || LocalName(tag) != name) continue;
    const auto close = xml.find('>', end_name);
    if (close == std::string_view::npos) return std::nullopt;
    // A self-closing "<name/>" or "<name />" yields an empty content span, which XmlElementText
    // turns into an empty string.
    if (close > end_name && xml[close - 1] == '/')
      return ElementSpan{close + 1, close + 1, close + 1};
    // After the name only '>' or whitespace may follow; any other character means this is not a
    // start tag of the wanted name, and the scan moves on.
    if (close != end_name && xml[end_name] != ' ' && xml[end_name] != '\t' &&
        xml[end_name] != '\r' && xml[end_name] != '\n') {
      continue;
    }
    // The matching end tag: </tag> (same prefix), the first one after.
    const std::string end_tag = "</" + std::string(tag);
    std::size_t search = close + 1;
    while (true) {
      const auto end = xml.find(end_tag, search);
      if (end == std::string_view::npos) return std::nullopt;
      std::size_t gt = end + end_tag.size();
      // Whitespace may come before '>', but nothing else: when searching for "</service",
      // "</serviceList>" has 'L' there, so the search resumes past it.
      while (gt < xml.size() &&
             (xml[gt] == ' ' || xml[gt] == '\t' || xml[gt] == '\r' || xml[gt] == '\n')) {
        ++gt;
      }
      if (gt < xml.size() && xml[gt] == '>') return ElementSpan{close + 1, end, gt + 1};
      search = end + end_tag.size();
    }
  }
  return std::nullopt;
}

// Appends the UTF-8 encoding of code point cp (checked by the caller).
void AppendUtf8(std::string& out, std::uint32_t cp) {
  // Writes one to four bytes by range; for example 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 =
  // 0xA9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Text content with its character references decoded; nothing when it
// holds markup or an unknown reference.
std::optional<std::string> DecodeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Any '<' means the content holds child elements, so an element with children has no text
    // value.
    if (c == '<') return std::nullopt;
    if (c != '&') {
      out.push_back(c);
      continue;
    }
    const auto semi = text.find(';', i);
    // The ';' must be within 10 characters of the '&', so a stray '&' in long text fails here
    // instead of swallowing a distant ';'.
    if (semi == std::string_view::npos || semi - i > 10) return std::nullopt;
    const std::string_view ref = text.substr(i + 1, semi - i - 1);
    static constexpr std::array<std::pair<std::string_view, char>, 5> kNamed{
        {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}}};
    const auto named = std::find_if(kNamed.begin(), kNamed.end(),
                                    [&](const auto& entry) { return entry.first == ref; });
    if (named != kNamed.end()) {
      out.push_back(named->second);
    } else if (ref.size() >= 2 && ref[0] == '#') {
      // "&#x41;" is read as hex "41" and "&#65;" as decimal "65"; both give 65 ('A'). Empty
      // digits, zero, values above 0x10FFFF and surrogate values fail.
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
          cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return std::nullopt;
      }
      AppendUtf8(out, cp);
    } else {
      return std::nullopt;
    }
    // The loop's ++i then resumes just after the ';'.
    i = semi;
  }
  return out;
}

}  // namespace

// The request goes to the standard SSDP multicast group and port. MX tells devices how many
// seconds they may wait before answering, and the blank line ends the request.
std::string SsdpSearch(std::string_view search_target, int mx) {
  std::string out =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: ";
  out += std::to_string(mx);
  out += "\r\nST: ";
  out += search_target;
  out += "\r\n\r\n";
  return out;
}

// Only http with an IPv4 host as ParseIPv4 accepts it. With no port the HttpUrl default stays;
// "host:" or port 0 fails. Everything from the first '/' on, query included, becomes the path, and
// "/" is used when there is none.
std::optional<HttpUrl> ParseHttpUrl(std::string_view text) {
  text = Trim(text);
  if (!StartsNoCase(text, "http://")) return std::nullopt;
  text.remove_prefix(7);
  const auto slash = text.find('/');
  const std::string_view authority = text.substr(0, slash);
  HttpUrl url;
  url.path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
  const auto colon = authority.find(':');
  const auto host = ParseIPv4(authority.substr(0, colon));
  if (!host) return std::nullopt;
  url.host = *host;
  if (colon != std::string_view::npos) {
    const auto port = ParseDecimal<std::uint16_t>(authority.substr(colon + 1));
    if (!port || *port == 0) return std::nullopt;
    url.port = *port;
  }
  // A path with a control character, space or DEL is refused, so it can go into a request line as
  // is.
  if (std::any_of(url.path.begin(), url.path.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; })) {
    return std::nullopt;
  }
  return url;
}

// An absolute http reference is parsed on its own; any other scheme fails. A reference starting
// with '/' replaces the path, and a relative one replaces the last segment: base "/a/desc.xml"
// plus "ctl" gives "/a/ctl". Host and port come from base.
std::optional<HttpUrl> ResolveUrl(const HttpUrl& base, std::string_view reference) {
  reference = Trim(reference);
  if (StartsNoCase(reference, "http://")) return ParseHttpUrl(reference);
  if (reference.empty() || reference.find("://") != std::string_view::npos) return std::nullopt;
  HttpUrl url = base;
  if (reference.front() == '/') {
    url.path = std::string(reference);
  } else {
    url.path = base.path.substr(0, base.path.rfind('/') + 1) + std::string(reference);
  }
  if (std::any_of(url.path.begin(), url.path.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; })) {
    return std::nullopt;
  }
  return url;
}

std::optional<std::string> ParseSsdpLocation(std::string_view datagram) {
  auto line_end = datagram.find('\n');
  const std::string_view status = Trim(datagram.substr(0, line_end));
  // The status line must read "HTTP/1.x 200". The size check guarantees that the four characters
  // at offset 8 exist.
  if (!StartsNoCase(status, "HTTP/1.") || status.size() < 12 || status.substr(8, 4) != " 200") {
    return std::nullopt;
  }
  std::optional<std::string> location;
  bool gateway = false;
  // Each later line is a "key: value" header; lines without a colon are skipped, and when LOCATION
  // or ST repeats, the last one wins.
  while (line_end != std::string_view::npos) {
    const auto begin = line_end + 1;
    line_end = datagram.find('\n', begin);
    const std::string_view line = Trim(datagram.substr(
        begin, line_end == std::string_view::npos ? std::string_view::npos : line_end - begin));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (EqualNoCase(key, "LOCATION")) location = std::string(value);
    if (EqualNoCase(key, "ST")) {
      gateway = value.find("InternetGatewayDevice") != std::string_view::npos ||
                value.find("WANIPConnection") != std::string_view::npos ||
                value.find("WANPPPConnection") != std::string_view::npos;
    }
  }
  // The answer counts only when ST names a gateway or WAN connection type and a non-empty LOCATION
  // came with it.
  if (!gateway || !location || location->empty()) return std::nullopt;
  return location;
}

std::optional<ControlPoint> FindWanConnection(std::string_view description,
                                              const HttpUrl& location) {
  // A non-empty URLBase replaces the description's location as the base for relative control URLs;
  // an URLBase that does not parse fails the whole lookup.
  HttpUrl base = location;
  if (const auto base_text = XmlElementText(description, "URLBase");
      base_text && !base_text->empty()) {
    const auto parsed = ParseHttpUrl(*base_text);
    if (!parsed) return std::nullopt;
    base = *parsed;
  }
  static constexpr std::string_view kWanted[] = {"urn:schemas-upnp-org:service:WANIPConnection:2",
                                                 "urn:schemas-upnp-org:service:WANIPConnection:1",
                                                 "urn:schemas-upnp-org:service:WANPPPConnection:1"};
  // The wanted types form the outer loop, so a WANIPConnection:2 service anywhere in the
  // description wins over a :1 listed before it. A service without a usable controlURL is skipped.
  for (const std::string_view wanted : kWanted) {
    std::size_t at = 0;
    while (const auto service = FindElement(description, "service", at)) {
      at = service->after;
      const std::string_view block =
          description.substr(service->content_begin, service->content_end - service->content_begin);
      const auto type = XmlElementText(block, "serviceType");
      if (!type || Trim(*type) != wanted) continue;
      const auto control = XmlElementText(block, "controlURL");
      if (!control) continue;
      const auto url = ResolveUrl(base, *control);
      if (!url) continue;
      return ControlPoint{std::string(wanted), *url};
    }
  }
  return std::nullopt;
}

// Looks at the first element of that local name only: it gives nothing when that element does not
// close, holds child elements or has an unknown reference. Otherwise the decoded text is returned,
// trimmed.
std::optional<std::string> XmlElementText(std::string_view xml, std::string_view name) {
  const auto element = FindElement(xml, name, 0);
  if (!element) return std::nullopt;
  const auto text =
      DecodeText(xml.substr(element->content_begin, element->content_end - element->content_begin));
  if (!text) return std::nullopt;
  return std::string(Trim(*text));
}

// Escapes all five special characters, so a value can stand in element text or in the
// double-quoted xmlns attribute without ending it early.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Gives the quoted "type#action" form used as the SOAPACTION header value.
std::string SoapAction(std::string_view service_type, std::string_view action) {
  return "\"" + std::string(service_type) + "#" + std::string(action) + "\"";
}

// The action and argument names are inserted as given and must be plain tag names; only the
// service type and the values are escaped.
std::string SoapEnvelope(std::string_view service_type, std::string_view action,
                         std::span<const SoapArgument> arguments) {
  std::string out =
      "<?xml version=\"1.0\"?>\r\n<s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  out += action;
  out += " xmlns:u=\"";
  out += XmlEscape(service_type);
  out += "\">";
  for (const SoapArgument& argument : arguments) {
    out += "<" + std::string(argument.name) + ">" + XmlEscape(argument.value) + "</" +
           std::string(argument.name) + ">";
  }
  out += "</u:";
  out += action;
  out += "></s:Body></s:Envelope>\r\n";
  return out;
}

std::optional<SoapOutcome> ParseSoapOutcome(unsigned http_status, std::string_view body) {
  // Envelope and Body are found by local name, so any prefix such as "s:" matches.
  if (!FindElement(body, "Envelope", 0) || !FindElement(body, "Body", 0)) return std::nullopt;
  SoapOutcome outcome;
  // Status 200 counts as success whatever the body holds, as long as it has an envelope.
  if (http_status == 200) {
    outcome.ok = true;
    return outcome;
  }
  // Only a 500 carries a fault. An errorCode outside 0..9999 or not a number rejects the reply,
  // while a missing errorCode leaves the default. The description is cut to 200 characters.
  if (http_status != 500) return std::nullopt;
  if (const auto code = XmlElementText(body, "errorCode")) {
    const auto number = ParseDecimal<int>(*code);
    if (!number || *number < 0 || *number > 9999) return std::nullopt;
    outcome.error_code = *number;
  }
  if (const auto text = XmlElementText(body, "errorDescription")) {
    outcome.error_description = text->substr(0, 200);
  }
  return outcome;
}

// Codes not listed give an empty text.
std::string_view UpnpErrorMeaning(int code) {
  switch (code) {
    case 401:
      return "invalid action";
    case 402:
      return "invalid arguments";
    case 501:
      return "action failed";
    case 606:
      return "action not authorized";
    case 713:
      return "no such entry";
    case 714:
      return "no such mapping";
    case 715:
      return "wildcard not permitted for the remote host";
    case 716:
      return "wildcard not permitted for the external port";
    case 718:
      return "the port is forwarded to another device already";
    case 724:
      return "external and internal ports must be the same";
    case 725:
      return "the router takes only permanent forwardings";
    case 727:
      return "the external port must not be a wildcard";
    case 728:
      return "the router's forwarding table is full";
    case 729:
      return "the requested lease is too long";
    default:
      return "";
  }
}

// All four fields are required, each found by local name anywhere in the body. The external port
// must be decimal and fit 16 bits, or the entry is refused.
std::optional<MappingEntry> ParseMappingEntry(std::string_view body) {
  const auto port = XmlElementText(body, "NewExternalPort");
  const auto protocol = XmlElementText(body, "NewProtocol");
  const auto client = XmlElementText(body, "NewInternalClient");
  const auto description = XmlElementText(body, "NewPortMappingDescription");
  if (!port || !protocol || !client || !description) return std::nullopt;
  const auto number = ParseDecimal<std::uint16_t>(*port);
  if (!number) return std::nullopt;
  return MappingEntry{*number, *protocol, *client, *description};
}

}  // namespace quorvane::portmap
