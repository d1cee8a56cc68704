// The NATS client protocol as the load generator speaks it: the lines it sends (CONNECT,
// SUB, PUB, PING, PONG) and a scanner of what the server sends (INFO, MSG, PING, PONG,
// +OK, -ERR). The scanner is a pure function of its bytes, so any thread may call it; it
// never reads past `have` and leaves an unfinished line or payload for the next read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace loadgen::nats {

// One subject, "q", and one subscription id, 1: short names keep the per-message framing
// small, as with Redis's channel.
constexpr std::string_view kConnect = "CONNECT {\"verbose\":false,\"pedantic\":false}\r\n";
constexpr std::string_view kSubscribe = "SUB q 1\r\n";
constexpr std::string_view kPing = "PING\r\n";
constexpr std::string_view kPong = "PONG\r\n";
// A PUB line: kPublishHead, the payload's length, "\r\n", the payload, "\r\n".
constexpr std::string_view kPublishHead = "PUB q ";

// Longest line (or payload) the scanner waits for; one that is longer is not the stream this
// client asked for.
constexpr std::size_t kMaxLine = 1024;

// What one pass of the scanner found.
struct Scan {
  std::size_t used = 0;  // bytes consumed; the rest is an unfinished line or payload
  int pings = 0;         // PINGs the client must answer with a PONG each
  bool failed = false;   // a -ERR, or bytes that are not the protocol: nothing after is read
  std::string error;     // the -ERR line, or what could not be read
};

namespace detail {

inline bool starts(std::string_view line, std::string_view word) {
  return line.substr(0, word.size()) == word;
}

// The byte count that ends a MSG line ("MSG <subject> <sid> [reply-to] <bytes>"); -1 when
// the line has no subject, no sid or no count.
inline long message_length(std::string_view line) {
  int words = 0;
  std::string_view last;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t from = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > from) {
      ++words;
      last = line.substr(from, i - from);
    }
  }
  if (words < 4 || words > 5 || last.empty() || last.size() > 7) return -1;
  long n = 0;
  for (const char c : last) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace detail

// Scans buf[0, have): calls on_message(payload, length) for each whole MSG, counts PINGs,
// skips INFO, PONG and +OK, and stops at a -ERR or at anything else.
template <class OnMessage>
Scan scan(const std::uint8_t* buf, std::size_t have, OnMessage on_message) {
  Scan s;
  const std::string_view text(reinterpret_cast<const char*>(buf), have);
  while (s.used < have) {
    const std::string_view rest = text.substr(s.used);
    const std::size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) {
      if (rest.size() > kMaxLine) {
        s.failed = true;
        s.error = "a line longer than " + std::to_string(kMaxLine) + " bytes";
      }
      return s;
    }
    const std::string_view line = rest.substr(0, end);
    if (detail::starts(line, "MSG ")) {
      const long n = detail::message_length(line);
      if (n < 0 || static_cast<std::size_t>(n) > kMaxLine) {
        s.failed = true;
        s.error = "a MSG line that cannot be read";
        return s;
      }
      const std::size_t len = static_cast<std::size_t>(n);
      if (rest.size() < end + 2 + len + 2) return s;  // the payload is still coming
      if (rest.substr(end + 2 + len, 2) != "\r\n") {
        s.failed = true;
        s.error = "a MSG payload not followed by CRLF";
        return s;
      }
      on_message(buf + s.used + end + 2, len);
      s.used += end + 2 + len + 2;
      continue;
    }
    if (line == "PING") {
      ++s.pings;
    } else if (line == "-ERR" || detail::starts(line, "-ERR ")) {
      s.failed = true;
      s.error = std::string(line.substr(0, 200));
      return s;
    } else if (line != "PONG" && line != "+OK" && !detail::starts(line, "INFO ")) {
      s.failed = true;
      s.error = "an unknown line";
      return s;
    }
    s.used += end + 2;
  }
  return s;
}

}  // namespace loadgen::nats
