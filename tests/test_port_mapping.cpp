// The port mapping's pure parts: the PCP and NAT-PMP bytes, the UPnP texts
// (SSDP, device description, SOAP), the rows, and the route table reader.
// Router answers are hostile: every malformed one must be refused, never
// read past its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/port_mapping/gateway_wire.hpp"
#include "app/port_mapping/mapping_text.hpp"
#include "app/port_mapping/upnp_text.hpp"
#include "platform/gateway.hpp"
#include "server/ipv4_text.hpp"

namespace quorvane::test {
namespace {

using namespace portmap;

// Turns dotted text into the number the parsers return. Every call in this file passes a
// well-formed dotted quad, so the optional is read without a check.
std::uint32_t Ip(const char* text) {
  return *ParseIPv4(text);
}

// Every PCP case shares this one request. Its nonce bytes run 0xa0, 0xa1 and so on, so byte 24 of
// the encoded request is 0xa0, and 1500 and 3600 go on the wire as 0x05dc and 0x0e10.
// ParsePcpMapAnswer gets this same request and compares each answer's nonce, protocol and internal
// port against it.
PcpMapRequest SampleRequest() {
  PcpMapRequest request;
  for (std::size_t i = 0; i < request.nonce.size(); ++i) {
    request.nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  request.client_address = Ip("192.168.1.20");
  request.internal_port = 1500;
  request.suggested_external_port = 1500;
  request.lifetime = 3600;
  return request;
}

// A PCP MAP answer to SampleRequest(): result, then the mapping part with
// an IPv4 external address (unless cut or changed by the case).
Bytes PcpAnswerBytes(std::uint8_t result, std::uint32_t external, std::uint16_t external_port) {
  const PcpMapRequest request = SampleRequest();
  // Response header: version 2, opcode 0x81 (MAP with the response bit 0x80), a reserved byte, the
  // result, lifetime 0x00000e10 = 3600, then an epoch of 42.
  Bytes out{2, 0x81, 0, result, 0, 0, 0x0e, 0x10, 0, 0, 0, 42};
  // Twelve reserved bytes end the 24-byte header, so the nonce copied next sits at bytes 24 to 35.
  out.insert(out.end(), 12, 0);
  out.insert(out.end(), request.nonce.begin(), request.nonce.end());
  // Protocol 6 (TCP) at byte 36, then three reserved bytes, internal port 1500 at bytes 40 and 41,
  // and the assigned external port at 42 and 43.
  out.insert(out.end(), {6, 0, 0, 0, 0x05, 0xdc, static_cast<std::uint8_t>(external_port >> 8),
                         static_cast<std::uint8_t>(external_port & 0xff)});
  // The 16-byte external address fills bytes 44 to 59. Ten zeros and then ffff at 54 and 55 make
  // it IPv4-mapped, with the four address bytes last, for 60 bytes in all.
  out.insert(out.end(), 10, 0);
  out.insert(out.end(),
             {0xff, 0xff, static_cast<std::uint8_t>(external >> 24),
              static_cast<std::uint8_t>(external >> 16), static_cast<std::uint8_t>(external >> 8),
              static_cast<std::uint8_t>(external)});
  return out;
}

TEST(PortMappingWire, PcpMapRequestLayout) {
  const Bytes bytes = EncodePcpMap(SampleRequest());
  // 24 bytes of header plus 36 of MAP data.
  ASSERT_EQ(bytes.size(), 60u);
  // Version 2 and opcode 1 with no response bit, two reserved bytes, then the lifetime 3600 as
  // 0x0e10; the client address follows from byte 8.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), (Bytes{2, 1, 0, 0, 0, 0, 0x0e, 0x10}));
  // The client address as ::ffff:192.168.1.20.
  EXPECT_EQ(Bytes(bytes.begin() + 18, bytes.begin() + 24), (Bytes{0xff, 0xff, 192, 168, 1, 20}));
  // The first nonce byte, right after the 24-byte header.
  EXPECT_EQ(bytes[24], 0xa0);
  EXPECT_EQ(bytes[36], 6);  // TCP
  // Internal port and suggested external port, both 1500 = 0x05dc.
  EXPECT_EQ(Bytes(bytes.begin() + 40, bytes.begin() + 44), (Bytes{0x05, 0xdc, 0x05, 0xdc}));
}

TEST(PortMappingWire, PcpAnswersAreCheckedAgainstTheRequest) {
  const Bytes good = PcpAnswerBytes(0, Ip("203.0.113.7"), 1500);
  // Copies the good answer with one byte replaced, so each refused case differs from an accepted
  // one in a single field.
  auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes out = good;
    out[at] = value;
    return out;
  };
  Bytes v6 = good;
  v6[54] = 0x20;  // ffff -> 20ff: an IPv6 address
  Bytes with_option = good;
  // An option header (code 0x80, length 0) keeps the size a multiple of four; trailing options
  // must not make a good answer fail.
  with_option.insert(with_option.end(), {0x80, 0, 0, 0});
  Bytes too_long = good;
  // 1104 is a multiple of four, so only the size limit of 1100 can refuse it.
  too_long.resize(1104);
  // version, result and ipv4 are checked only for accepted cases, and ipv4 also decides whether
  // address, port and lifetime are checked.
  const struct Case {
    const char* name;
    Bytes datagram;
    bool good;
    std::uint8_t version;
    std::uint8_t result;
    bool ipv4;
  } cases[] = {
      {"success", good, true, 2, 0, true},
      {"success with an option after it", with_option, true, 2, 0, true},
      {"an IPv6 external address", v6, true, 2, 0, false},
      {"another request's nonce", changed(24, 0), false, 0, 0, false},
      {"another protocol", changed(36, 17), false, 0, 0, false},
      {"another internal port", changed(41, 0xdd), false, 0, 0, false},
      {"no response bit", changed(1, 1), false, 0, 0, false},
      {"version 3", changed(0, 3), false, 0, 0, false},
      {"success without the mapping part", Bytes(good.begin(), good.begin() + 24), false, 0, 0,
       false},
      {"error without the mapping part",
       [&] {
         // Keeps only the 24-byte header. An error answer may stop there, while a success must
         // carry the mapping part.
         Bytes out(good.begin(), good.begin() + 24);
         // Result 2 at byte 3 turns the cut header into an error answer, which is accepted with
         // version 2 and result 2.
         out[3] = 2;
         return out;
       }(),
       true, 2, 2, false},
      {"not a multiple of four", Bytes(good.begin(), good.begin() + 59), false, 0, 0, false},
      {"longer than 1100 bytes", too_long, false, 0, 0, false},
      {"a NAT-PMP router: unsupported version", Bytes{0, 0x81, 0, 1, 0, 0, 0, 9}, true, 0, 1,
       false},
      {"version 0 but a success", Bytes{0, 0x81, 0, 0, 0, 0, 0, 9}, false, 0, 0, false},
      {"three bytes", Bytes{0, 0x81, 0}, false, 0, 0, false},
      {"empty", Bytes{}, false, 0, 0, false},
  };
  // The NAT-PMP-style datagram with result 1 is accepted as version 0, result 1. The same bytes
  // with result 0 are refused, and so is any shorter datagram.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = ParsePcpMapAnswer(c.datagram, SampleRequest());
    // ASSERT ends the whole test at the first case accepted or refused wrongly, since the field
    // checks below would read an empty optional.
    ASSERT_EQ(answer.has_value(), c.good);
    if (!answer) continue;
    EXPECT_EQ(answer->version, c.version);
    EXPECT_EQ(answer->result, c.result);
    EXPECT_EQ(answer->external_ipv4, c.ipv4);
    if (c.ipv4) {
      EXPECT_EQ(answer->external_address, Ip("203.0.113.7"));
      EXPECT_EQ(answer->external_port, 1500);
      EXPECT_EQ(answer->lifetime, 3600u);
    }
  }
}

TEST(PortMappingWire, NatPmpRequestsAndAnswers) {
  // Version 0, opcode 0: the two-byte request for the external address.
  EXPECT_EQ(NatPmpAddressRequest(), (Bytes{0, 0}));
  // Version 0, opcode 2 (TCP mapping), two reserved bytes, internal port 0x05dc, suggested
  // external port 0x05dc, then lifetime 0x00000e10 = 3600.
  EXPECT_EQ(NatPmpMapRequest(1500, 1500, 3600),
            (Bytes{0, 2, 0, 0, 0x05, 0xdc, 0x05, 0xdc, 0, 0, 0x0e, 0x10}));
  const Bytes address{0, 128, 0, 0, 0, 0, 0, 5, 203, 0, 113, 7};
  // Opcode 130 answers the TCP mapping. After result and epoch come internal port 0x05dc = 1500,
  // mapped port 0x05dd = 1501 and lifetime 0x0708 = 1800, for sixteen bytes.
  const Bytes map{0, 130, 0, 0, 0, 0, 0, 5, 0x05, 0xdc, 0x05, 0xdd, 0, 0, 0x07, 0x08};
  const struct Case {
    const char* name;
    Bytes datagram;
    std::uint8_t op;
    bool good;
    std::uint16_t result;
  } cases[] = {
      {"external address", address, kNatPmpAddressOp, true, 0},
      {"external address cut short", Bytes(address.begin(), address.end() - 1), kNatPmpAddressOp,
       false, 0},
      {"refused, stopping after the epoch", Bytes{0, 128, 0, 2, 0, 0, 0, 5}, kNatPmpAddressOp, true,
       2},
      {"an answer to the other request", address, kNatPmpMapTcpOp, false, 0},
      {"version 1", Bytes{1, 128, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4}, kNatPmpAddressOp, false, 0},
      {"seven bytes", Bytes{0, 128, 0, 0, 0, 0, 0}, kNatPmpAddressOp, false, 0},
      {"mapping", map, kNatPmpMapTcpOp, true, 0},
      {"mapping cut short", Bytes(map.begin(), map.end() - 1), kNatPmpMapTcpOp, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected opcode comes from the caller, so an address answer read as a mapping answer is
    // refused.
    const auto answer = ParseNatPmpAnswer(c.datagram, c.op);
    ASSERT_EQ(answer.has_value(), c.good);
    if (answer) {
      // Only the result is compared per case. A refusal with result 2 is accepted from just the 8
      // bytes up to the epoch.
      EXPECT_EQ(answer->result, c.result);
    }
  }
  // The mapping case was accepted in the loop above, so the optional holds a value here.
  const auto mapped = ParseNatPmpAnswer(map, kNatPmpMapTcpOp);
  EXPECT_EQ(mapped->internal_port, 1500);
  EXPECT_EQ(mapped->external_port, 1501);
  EXPECT_EQ(mapped->lifetime, 1800u);
  EXPECT_EQ(ParseNatPmpAnswer(address, kNatPmpAddressOp)->external_address, Ip("203.0.113.7"));
}

TEST(PortMappingUpnp, UrlsAreHttpWithAnAddress) {
  // In these cases the scheme matches without regard to case, the port defaults to 80, a missing
  // path becomes "/", and surrounding spaces are dropped. A host name, port 0 or above 65535, an
  // empty port, or a space or CR LF in the path refuses the URL.
  const struct Case {
    const char* text;
    bool good;
    const char* host;
    std::uint16_t port;
    const char* path;
  } cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", true, "192.168.1.1", 5000, "/rootDesc.xml"},
      {"HTTP://192.168.1.1/", true, "192.168.1.1", 80, "/"},
      {"http://192.168.1.1", true, "192.168.1.1", 80, "/"},
      {"  http://10.0.0.1:80/a?b=c  ", true, "10.0.0.1", 80, "/a?b=c"},
      {"https://192.168.1.1/", false, "", 0, ""},
      {"http://router.local/", false, "", 0, ""},
      {"http://192.168.1.1:0/", false, "", 0, ""},
      {"http://192.168.1.1:65536/", false, "", 0, ""},
      {"http://192.168.1.1:/", false, "", 0, ""},
      {"http://192.168.1.1/a b", false, "", 0, ""},
      {"http://192.168.1.1/a\r\nX-Injected: 1", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = ParseHttpUrl(c.text);
    ASSERT_EQ(url.has_value(), c.good);
    if (!url) continue;
    // Reached only for accepted cases, all of which name a dotted host.
    EXPECT_EQ(url->host, Ip(c.host));
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
  }
  // The base path is /desc/root.xml. A relative reference replaces root.xml, so IPConn resolves to
  // /desc/IPConn, while /ctl/IPConn keeps only the host and port.
  const HttpUrl base = *ParseHttpUrl("http://192.168.1.1:5000/desc/root.xml");
  const struct Reference {
    const char* text;
    const char* resolved;  // "": refused
  } references[] = {
      {"/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
      {"IPConn", "http://192.168.1.1:5000/desc/IPConn"},
      {"http://192.168.1.1:6000/x", "http://192.168.1.1:6000/x"},
      {"ftp://192.168.1.1/x", ""},
      {"", ""},
      {"/a\nb", ""},
  };
  for (const Reference& r : references) {
    SCOPED_TRACE(r.text);
    const auto url = ResolveUrl(base, r.text);
    // An empty expected text marks a refusal, so its first character decides which outcome is
    // wanted.
    ASSERT_EQ(url.has_value(), *r.resolved != 0);
    if (url) {
      // The URL is rebuilt from its parts with the port always written, so the expected texts
      // carry :5000 or :6000 explicitly.
      EXPECT_EQ("http://" + AddressText(url->host) + ":" + std::to_string(url->port) + url->path,
                r.resolved);
    }
  }
}

TEST(PortMappingUpnp, SsdpAnswersNameAGateway) {
  EXPECT_EQ(SsdpSearch("urn:x", 2),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: "
            "2\r\nST: urn:x\r\n\r\n");
  const std::string igd = "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n";
  const std::string location = "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n";
  const struct Case {
    const char* name;
    std::string datagram;
    const char* location;  // "": refused
  } cases[] = {
      {"an answer", "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n" + igd + location + "\r\n",
       "http://192.168.1.1:5000/rootDesc.xml"},
      {"keys in lower case, bare newlines",
       "HTTP/1.1 200 OK\nst: urn:schemas-upnp-org:service:WANIPConnection:1\nlocation:  "
       "http://a/\n",
       "http://a/"},
      {"not found", "HTTP/1.1 404 Not Found\r\n" + igd + location, ""},
      {"another client's search", "M-SEARCH * HTTP/1.1\r\n" + igd + location, ""},
      {"an announcement", "NOTIFY * HTTP/1.1\r\nNT: x\r\n" + location, ""},
      {"a media renderer",
       "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n" + location, ""},
      {"no location", "HTTP/1.1 200 OK\r\n" + igd, ""},
      {"an empty location", "HTTP/1.1 200 OK\r\n" + igd + "LOCATION:\r\n", ""},
      {"a status line alone", "HTTP/1.1 200", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = ParseSsdpLocation(c.datagram);
    ASSERT_EQ(found.has_value(), *c.location != 0);
    if (found) {
      EXPECT_EQ(*found, c.location);
    }
  }
}

// One serviceList entry with the given type and control URL; serviceId and eventSubURL hold fixed
// values that no case checks.
std::string Service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><serviceId>x</serviceId><controlURL>" +
         control + "</controlURL><eventSubURL>/evt</eventSubURL></service>";
}

TEST(PortMappingUpnp, TheDescriptionNamesTheWanConnection) {
  const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string common =
      Service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/ctl/CmnIfCfg");
  // Wraps the services in a deviceList one level below the InternetGatewayDevice. head goes before
  // the device and carries URLBase when a case needs it.
  const auto device = [](const std::string& head, const std::string& services) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + head +
           "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
           "<deviceList><device><serviceList>" +
           services + "</serviceList></device></deviceList></device></root>";
  };
  // WANIPConnection:2 wins over :1 even when :1 is listed first, and a WANPPPConnection is
  // accepted. A relative control URL resolves against URLBase when present, else against the
  // description's location, so ppp becomes /desc/ppp. A URLBase with a host name refuses the whole
  // description rather than falling back to the location.
  const struct Case {
    const char* name;
    std::string xml;
    const char* type;     // "": none found
    const char* control;  // as a URL
  } cases[] = {
      {"after another service", device("", common + Service(ip1, "/ctl/IPConn")),
       "WANIPConnection:1", "http://192.168.1.1:5000/ctl/IPConn"},
      {"version 2 is preferred",
       device("", Service(ip1, "/one") +
                      Service("urn:schemas-upnp-org:service:WANIPConnection:2", "/two")),
       "WANIPConnection:2", "http://192.168.1.1:5000/two"},
      {"a PPP connection",
       device("", Service("urn:schemas-upnp-org:service:WANPPPConnection:1", "ppp")),
       "WANPPPConnection:1", "http://192.168.1.1:5000/desc/ppp"},
      {"relative to URLBase",
       device("<URLBase>http://192.168.1.1:49000/</URLBase>", Service(ip1, "upnp/control")),
       "WANIPConnection:1", "http://192.168.1.1:49000/upnp/control"},
      {"an unreadable URLBase", device("<URLBase>http://gw/</URLBase>", Service(ip1, "/c")), "",
       ""},
      {"no WAN connection", device("", common), "", ""},
      {"a service never closed",
       device("", "<service><serviceType>" + ip1 + "</serviceType><controlURL>/c</controlURL>"), "",
       ""},
      {"no control URL", device("", "<service><serviceType>" + ip1 + "</serviceType></service>"),
       "", ""},
      {"a control URL to another scheme", device("", Service(ip1, "file:///etc/passwd")), "", ""},
      {"not XML", "\x01\x02<<<>>>&&&", "", ""},
      {"empty", "", "", ""},
  };
  // The description's own address, the base for relative control URLs when there is no URLBase.
  const HttpUrl location = *ParseHttpUrl("http://192.168.1.1:5000/desc/root.xml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = FindWanConnection(c.xml, location);
    ASSERT_EQ(found.has_value(), *c.type != 0);
    if (!found) continue;
    // The cases store only the part after the schema prefix, so the prefix is added back here.
    EXPECT_EQ(found->service_type, std::string("urn:schemas-upnp-org:service:") + c.type);
    EXPECT_EQ("http://" + AddressText(found->control.host) + ":" +
                  std::to_string(found->control.port) + found->control.path,
              c.control);
  }
}

TEST(PortMappingUpnp, ElementText) {
  // A namespace prefix is matched past, attributes are skipped and surrounding spaces trimmed.
  // Named and numeric references are decoded, &#xe9; to its two UTF-8 bytes C3 A9. A name must
  // match whole, so <ab> is passed over when looking for a. Unknown names, code point 0, values
  // past 0x10FFFF, surrogates, a reference without its semicolon, a child element and unclosed
  // elements or tags all refuse.
  const struct Case {
    const char* name;
    const char* xml;
    const char* element;
    bool good;
    const char* text;
  } cases[] = {
      {"with a prefix", "<m:NewExternalIPAddress>1.2.3.4</m:NewExternalIPAddress>",
       "NewExternalIPAddress", true, "1.2.3.4"},
      {"with attributes", "<a x=\"1\"> v </a>", "a", true, "v"},
      {"references", "<a>&lt;b&gt;&amp;&quot;&apos;&#65;&#x42;&#xe9;</a>", "a", true,
       "<b>&\"'AB\xc3\xa9"},
      {"self-closing", "<NewRemoteHost/>", "NewRemoteHost", true, ""},
      {"empty", "<a></a>", "a", true, ""},
      {"a longer name is another element", "<ab>1</ab><a>2</a>", "a", true, "2"},
      {"an unknown reference", "<a>&nbsp;</a>", "a", false, ""},
      {"a reference to nothing", "<a>&#0;</a>", "a", false, ""},
      {"a reference past Unicode", "<a>&#x110000;</a>", "a", false, ""},
      {"a surrogate", "<a>&#xd800;</a>", "a", false, ""},
      {"an unended reference", "<a>&amp</a>", "a", false, ""},
      {"an element inside", "<a><b>1</b></a>", "a", false, ""},
      {"never closed", "<a>1", "a", false, ""},
      {"an unended tag", "<a", "a", false, ""},
      {"absent", "<b>1</b>", "a", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = XmlElementText(c.xml, c.element);
    ASSERT_EQ(text.has_value(), c.good);
    if (text) {
      EXPECT_EQ(*text, c.text);
    }
  }
}

TEST(PortMappingUpnp, SoapCallsAndAnswers) {
  // The value holds < and &, which the envelope must write as &lt; and &amp;.
  const SoapArgument arguments[] = {{"NewPortMappingDescription", "a<b&c"}};
  const std::string envelope =
      SoapEnvelope("urn:schemas-upnp-org:service:WANIPConnection:1", "AddPortMapping", arguments);
  // Only the action element is checked: its u prefix is bound to the service type and it holds
  // each argument as a child element.
  EXPECT_NE(
      envelope.find("<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                    "<NewPortMappingDescription>a&lt;b&amp;c</NewPortMappingDescription>"
                    "</u:AddPortMapping>"),
      std::string::npos);
  // The SOAPAction header value is the service type, '#' and the action, in double quotes.
  EXPECT_EQ(SoapAction("urn:x", "AddPortMapping"), "\"urn:x#AddPortMapping\"");

  // Builds a fault body whose UPnPError element holds the given detail.
  const auto fault = [](const std::string& detail) {
    return "<s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode><detail><UPnPError>" +
           detail + "</UPnPError></detail></s:Fault></s:Body></s:Envelope>";
  };
  // Status 200 gives ok with code 0. A 500 with a UPnPError gives its code and description, or 0
  // and empty when they are absent. A non-numeric code, 123456, an HTML page, or a 404 even with
  // an envelope gives no outcome at all.
  const struct Case {
    const char* name;
    unsigned status;
    std::string body;
    bool good;
    bool ok;
    int code;
    const char* description;
  } cases[] = {
      {"done", 200, "<s:Envelope><s:Body><u:X/></s:Body></s:Envelope>", true, true, 0, ""},
      {"a fault", 500,
       fault(
           "<errorCode>718</errorCode><errorDescription>ConflictInMappingEntry</errorDescription>"),
       true, false, 718, "ConflictInMappingEntry"},
      {"a fault without a code", 500, fault(""), true, false, 0, ""},
      {"a code that is not a number", 500, fault("<errorCode>7x</errorCode>"), false, false, 0, ""},
      {"a code out of range", 500, fault("<errorCode>123456</errorCode>"), false, false, 0, ""},
      {"an error page", 500, "<html>Internal error</html>", false, false, 0, ""},
      {"not found", 404, "<s:Envelope><s:Body/></s:Envelope>", false, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = ParseSoapOutcome(c.status, c.body);
    ASSERT_EQ(outcome.has_value(), c.good);
    if (!outcome) continue;
    EXPECT_EQ(outcome->ok, c.ok);
    EXPECT_EQ(outcome->error_code, c.code);
    EXPECT_EQ(outcome->error_description, c.description);
  }

  // A port mapping entry as a router lists it. NewRemoteHost is empty, and NewInternalPort is not
  // among the fields checked below.
  const std::string entry =
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>1500</NewExternalPort><NewProtocol>TCP</"
      "NewProtocol><NewInternalPort>1500</NewInternalPort><NewInternalClient>192.168.1.20</"
      "NewInternalClient><NewPortMappingDescription>quorvane-server 1500</"
      "NewPortMappingDescription>";
  const auto parsed = ParseMappingEntry(entry);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->external_port, 1500);
  EXPECT_EQ(parsed->protocol, "TCP");
  EXPECT_EQ(parsed->internal_client, "192.168.1.20");
  // The description is compared with MappingDescription(1500), so that function must still produce
  // the quorvane-server 1500 text written above.
  EXPECT_EQ(parsed->description, MappingDescription(1500));
  std::string bad_port = entry;
  // find returns the first >1500<, the external port, which 70000 pushes past 16 bits.
  bad_port.replace(bad_port.find(">1500<"), 6, ">70000<");
  EXPECT_FALSE(ParseMappingEntry(bad_port));
  // Cutting before the description removes that element, which is enough to refuse the entry.
  EXPECT_FALSE(ParseMappingEntry(entry.substr(0, entry.find("<NewPortMappingDescription>"))));
}

TEST(PortMappingRows, PublicAddresses) {
  const struct Case {
    const char* address;
    bool is_public;
  } cases[] = {
      {"203.0.113.7", true},      {"8.8.8.8", true},          {"172.32.0.1", true},
      {"100.128.0.1", true},      {"100.63.255.255", true},   {"10.1.2.3", false},
      {"172.16.0.1", false},      {"172.31.255.255", false},  {"192.168.1.1", false},
      {"100.64.12.34", false},    {"100.127.255.255", false}, {"127.0.0.1", false},
      {"169.254.1.1", false},     {"0.0.0.0", false},         {"224.0.0.1", false},
      {"255.255.255.255", false},
  };
  for (const Case& c : cases) {
    // Streaming the address names the failing case, since this loop has no SCOPED_TRACE.
    EXPECT_EQ(IsPublicAddress(Ip(c.address)), c.is_public) << c.address;
  }
}

TEST(PortMappingRows, RowsSayWhatHappenedAndWhatToDo) {
  EXPECT_EQ(MappedRow(Ip("192.168.1.1"), 1500, Protocol::kUpnp, Ip("203.0.113.7"), 1500),
            "The router 192.168.1.1 forwards TCP port 1500 (UPnP): players on the Internet can "
            "reach this server at 203.0.113.7:1500.");
  const std::string cgnat = NotPublicRow("100.64.12.34");
  // rfind at position 0 can match only at the start, so a result of 0 means the row begins with
  // this text.
  EXPECT_EQ(cgnat.rfind("The router's own Internet address 100.64.12.34 is not public: this "
                        "connection is behind carrier-grade NAT (or a second router), and port "
                        "forwarding cannot work here. What works: a tunnel",
                        0),
            0u)
      << cgnat;
  // The carrier-grade NAT row also mentions the PROXY protocol somewhere after that start.
  EXPECT_NE(cgnat.find("PROXY protocol"), std::string::npos);
  // With an empty address the row words the missing address differently, but it still names
  // carrier-grade NAT.
  EXPECT_EQ(NotPublicRow("").rfind("The router has no public Internet address of its own: this "
                                   "connection is behind carrier-grade NAT",
                                   0),
            0u);
  // The last argument appears as the retry delay in seconds.
  EXPECT_EQ(FailedRow(Ip("192.168.1.1"), 1500, "", 60),
            "Port mapping failed: the router 192.168.1.1 did not answer PCP, NAT-PMP or UPnP. "
            "Turn on UPnP or NAT-PMP in the router's settings, or forward TCP port 1500 to this "
            "machine by hand; trying again in 60 s.");
}

TEST(DefaultGateway, RouteTableText) {
  const std::string head =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const struct Case {
    const char* name;
    std::string table;
    const char* gateway;  // "": none
  } cases[] = {
      {"one default route",
       head + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
              "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       "192.0.2.1"},
      {"the lowest metric wins",
       head + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
              "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "10.0.0.1"},
      {"a default route without a gateway",
       head + "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
      {"a default route that is down",
       head + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
      {"no default route", head + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       ""},
      {"lines cut short or not hex", head + "eth0\t00000000\t0102\neth0\tzz\t010200C0\t0003\n", ""},
      {"the header alone", head, ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto gateway = platform::GatewayFromRouteTable(c.table);
    ASSERT_EQ(gateway.has_value(), *c.gateway != 0);
    if (gateway) {
      EXPECT_EQ(AddressText(*gateway), c.gateway);
    }
  }
}

}  // namespace
}  // namespace quorvane::test
