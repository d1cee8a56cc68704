#pragma once
// A home router as far as port mapping goes, for tests: PCP and NAT-PMP on
// UDP 5351, SSDP on 239.255.255.250:1900 and a UPnP gateway device over
// HTTP (description and the WANIPConnection:1 commands). Its answers are
// written here byte by byte from the protocols' layouts, apart from the
// code under test. It runs on a thread of its own inside the router
// namespace; the test changes its behaviour and waits for what it saw.
//
// Thread rule: every public member from any thread (one mutex guards the
// behaviour and the record).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::test {

struct FakeRouterBehaviour {
  enum class Udp {
    kSilent,      // nothing listens on 5351
    kNatPmpOnly,  // NAT-PMP; a PCP request gets "unsupported version"
    kPcp,         // PCP and NAT-PMP
  };
  Udp udp = Udp::kSilent;
  std::uint8_t pcp_result = 0;           // a MAP request's result (0: success)
  std::uint16_t natpmp_result = 0;       // a NAT-PMP request's result (0: success)
  bool upnp = false;                     // answers SSDP and serves the device
  int add_fault = 0;                     // AddPortMapping's UPnP error (0: done)
  std::string external = "203.0.113.7";  // the external address it names
};

// One forwarding in the router's UPnP table.
struct FakeForwarding {
  std::uint16_t port = 0;
  std::string client;
  std::string description;
};

struct FakeRouterRecord {
  int maps = 0;                      // forwardings made or renewed (any protocol)
  int removals = 0;                  // forwardings removed (any protocol)
  int refusals = 0;                  // requests answered with an error
  std::vector<std::string> actions;  // UPnP actions in order: "AddPortMapping 1500"
  std::vector<FakeForwarding> table;
};

class FakeRouter {
 public:
  // Starts in namespace (empty: the caller's); ok() tells whether it did.
  FakeRouter(const std::string& namespace_name, const std::string& address,
             FakeRouterBehaviour behaviour);
  ~FakeRouter();
  FakeRouter(const FakeRouter&) = delete;
  FakeRouter& operator=(const FakeRouter&) = delete;

  bool ok() const { return ok_; }
  void SetBehaviour(FakeRouterBehaviour behaviour);
  // Adds an entry to the UPnP table.
  void AddForwarding(FakeForwarding forwarding);
  // Waits until done(record) holds; false when timeout passes first.
  bool WaitFor(const std::function<bool(const FakeRouterRecord&)>& done,
               std::chrono::milliseconds timeout);
  FakeRouterRecord Record();

  struct Parts;

 private:
  std::shared_ptr<Parts> parts_;
  std::thread thread_;
  bool ok_ = false;
};

}  // namespace quorvane::test
