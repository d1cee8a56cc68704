// The load generator's NATS scanner: what it delivers, answers and refuses in the
// server's stream, and that a stream cut at any point between two reads gives the same
// messages as the whole of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nats_framing.hpp"

namespace {

// What every read of one stream added up to.
struct Scanned {
  std::vector<std::string> messages;
  int pings = 0;
  bool failed = false;
  std::string error;
  std::size_t left = 0;  // bytes left for the next read
};

// Scans `text` in reads of the given sizes (the rest in one last read), carrying what a
// scan leaves to the next read as the generator does.
Scanned scan_in_reads(const std::string& text, const std::vector<std::size_t>& reads = {}) {
  Scanned out;
  std::string carry;
  std::size_t from = 0;
  // Each read appends the next n bytes to carry and rescans carry from its start; messages arrive
  // through the callback.
  auto feed = [&](std::size_t n) {
    carry += text.substr(from, n);
    from += n;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(carry.data());
    const loadgen::nats::Scan s =
        loadgen::nats::scan(bytes, carry.size(), [&](const std::uint8_t* p, std::size_t len) {
          out.messages.emplace_back(reinterpret_cast<const char*>(p), len);
        });
    out.pings += s.pings;
    if (s.failed) {
      out.failed = true;
      out.error = s.error;
    }
    // Only the bytes the scan consumed are dropped, so a partial line or payload stays at the
    // front of carry for the next read.
    carry.erase(0, s.used);
  };
  for (const std::size_t n : reads) feed(n);
  // The last read takes whatever remains; when the earlier reads already covered the stream, it is
  // an empty read that rescans carry.
  feed(text.size() - from);
  out.left = carry.size();
  return out;
}

struct Case {
  const char* what;
  std::string stream;
  std::vector<std::string> messages;
  int pings;
  bool failed;
  std::size_t left;
};

TEST(NatsScan, DeliversAnswersAndRefusesAsTheStreamSays) {
  const std::string info = "INFO {\"server_id\":\"x\",\"max_payload\":1048576}\r\n";
  // `left` counts bytes never consumed; a failure stops consumption where the failing line starts,
  // e.g. in the -ERR case the 15-byte first message is consumed, and the 31-byte -ERR line plus
  // the 15-byte message after it stay, 46 in all.
  const std::vector<Case> cases = {
      {"one message", "MSG q 1 5\r\nhello\r\n", {"hello"}, 0, false, 0},
      {"a payload holding CRLF and a MSG line's words",
       "MSG q 1 12\r\nMSG q\r\n1 2\r\n\r\n",
       {"MSG q\r\n1 2\r\n"},
       0,
       false,
       0},
      {"a reply subject before the count", "MSG q 1 _INBOX.7 3\r\nabc\r\n", {"abc"}, 0, false, 0},
      {"an empty payload", "MSG q 1 0\r\n\r\n", {""}, 0, false, 0},
      {"INFO, PONG and +OK pass unnoticed",
       info + "PONG\r\n+OK\r\nMSG q 1 2\r\nab\r\n",
       {"ab"},
       0,
       false,
       0},
      {"a PING between two messages is counted and both arrive",
       "MSG q 1 2\r\nab\r\nPING\r\nMSG q 1 2\r\ncd\r\n",
       {"ab", "cd"},
       1,
       false,
       0},
      {"an unfinished payload waits", "MSG q 1 5\r\nhel", {}, 0, false, 14},
      {"an unfinished line waits", "MSG q 1 5\r\nhello\r\nMSG q 1", {"hello"}, 0, false, 7},
      {"-ERR stops the stream after what came before it",
       "MSG q 1 2\r\nab\r\n-ERR 'Slow Consumer Detected'\r\nMSG q 1 2\r\ncd\r\n",
       {"ab"},
       0,
       true,
       46},
      {"a MSG line without a count", "MSG q 1\r\nab\r\n", {}, 0, true, 13},
      {"a count that is not a number", "MSG q 1 2x\r\nab\r\n", {}, 0, true, 16},
      {"a payload longer than its count", "MSG q 1 2\r\nabc\r\n", {}, 0, true, 16},
      {"an unknown line", "HELLO\r\n", {}, 0, true, 7},
      {"a line that never ends",
       std::string(loadgen::nats::kMaxLine + 1, 'x'),
       {},
       0,
       true,
       loadgen::nats::kMaxLine + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One read of the whole stream.
    const Scanned s = scan_in_reads(c.stream);
    EXPECT_EQ(s.messages, c.messages);
    EXPECT_EQ(s.pings, c.pings);
    EXPECT_EQ(s.failed, c.failed);
    EXPECT_EQ(s.left, c.left);
  }
}

TEST(NatsScan, AStreamCutAnywhereGivesTheSameMessages) {
  const std::string stream =
      "INFO {}\r\nMSG q 1 4\r\nabcd\r\nPING\r\nMSG q 1 _r 3\r\nxyz\r\nPONG\r\nMSG q 1 1\r\nz\r\n";
  const std::vector<std::string> all = {"abcd", "xyz", "z"};
  // Cuts run from 0, an empty first read, up to the whole stream, so every split point of every
  // line and payload is tried.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // The second read grows by 7 bytes to limit the combinations, and stops while the two reads
    // still fit, so the remainder is never negative.
    for (std::size_t second = 0; cut + second <= stream.size(); second += 7) {
      SCOPED_TRACE("reads of " + std::to_string(cut) + " and " + std::to_string(second) +
                   " bytes, then the rest");
      const Scanned s = scan_in_reads(stream, {cut, second});
      EXPECT_EQ(s.messages, all);
      // One PING whatever the split, so a PING cut across reads is neither lost nor counted twice.
      EXPECT_EQ(s.pings, 1);
      EXPECT_FALSE(s.failed);
      EXPECT_EQ(s.left, 0u);
    }
  }
}

}  // namespace
