// quorvane-probe's command line: the forms of the server's address (HOST,
// HOST PORT, HOST:PORT as the server prints it), --source, and the lines it
// refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/probe/probe.hpp"

namespace quorvane::probe {
namespace {

// Each row is a command line without the program name, plus the host, port and --source value it
// must give. Rows that name no port expect 1500, and --source may come before the address words or
// between them.
TEST(ProbeArguments, AddressFormsAndSource) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
    int port;
    std::string source;
  };
  const std::vector<Case> cases = {
      {{"play.example.org"}, "play.example.org", 1500, ""},
      {{"play.example.org", "1600"}, "play.example.org", 1600, ""},
      {{"203.0.113.7:1500"}, "203.0.113.7", 1500, ""},
      {{"play.example.org:65535"}, "play.example.org", 65535, ""},
      {{"--source", "127.0.0.2", "203.0.113.7:1"}, "203.0.113.7", 1, "127.0.0.2"},
      {{"203.0.113.7", "--source", "192.168.1.20", "1501"}, "203.0.113.7", 1501, "192.168.1.20"},
  };
  for (const auto& c : cases) {
    // The trace names a row by its first argument only, so the two play.example.org rows share one
    // trace and are told apart by the values in the failure.
    SCOPED_TRACE(c.args.front());
    const Arguments a = ParseArguments(c.args);
    // ASSERT ends the row at a refusal, so the options of a refused line are never compared.
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.options.host, c.host);
    EXPECT_EQ(a.options.port, c.port);
    EXPECT_EQ(a.options.source, c.source);
  }
}

// Each row holds a part of the refusal, not all of it. A second port after HOST:PORT, an IPv6
// address, a --source address with no HOST after it and a third plain word are all refused.
TEST(ProbeArguments, RefusesWhatItCannotRead) {
  struct Case {
    std::vector<std::string> args;
    const char* why;  // a part of the refusal
  };
  const std::vector<Case> cases = {
      {{}, "give HOST"},
      {{"203.0.113.7:1500", "1500"}, "not '203.0.113.7:1500'"},
      {{":1500"}, "not ':1500'"},
      {{"2001:db8::1"}, "not '2001:db8::1'"},
      {{"203.0.113.7:"}, "PORT must be a number"},
      {{"203.0.113.7:0"}, "PORT must be a number"},
      {{"203.0.113.7:70000"}, "PORT must be a number"},
      {{"203.0.113.7:+15"}, "PORT must be a number"},
      {{"203.0.113.7", "15x"}, "PORT must be a number"},
      {{"--source", "203.0.113.7"}, "give HOST"},
      {{"--source", "localhost", "h"}, "--source takes an IPv4 address, not 'localhost'"},
      {{"--source", "127.0.0.256", "h"}, "--source takes an IPv4 address"},
      {{"h", "--source"}, "--source needs a value"},
      {{"--name", "a-name-of-twenty-one-b", "h"}, "at most 20 bytes"},
      {{"--timeout", "0", "h"}, "--timeout takes seconds"},
      {{"--bogus", "h"}, "unknown option '--bogus'"},
      {{"h", "1500", "extra"}, "give HOST"},
  };
  for (const auto& c : cases) {
    const Arguments a = ParseArguments(c.args);
    EXPECT_NE(a.error.find(c.why), std::string::npos)
        << (c.args.empty() ? "(none)" : c.args.front()) << ": " << a.error;
  }
}

}  // namespace
}  // namespace quorvane::probe
