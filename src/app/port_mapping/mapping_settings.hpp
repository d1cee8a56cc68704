#pragma once
// The port mapping's settings (rows of the settings table in section
// [Network]: MAP_PORT, MAP_LEASE; hidden flags the tests shorten) and its
// status as the page and /metrics show it.
// Plain data; one thread at a time per object.

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvane::portmap {

inline constexpr const char kNetworkSection[] = "Network";

struct MappingSettings {
  bool enabled = false;  // off by default: a router may not cope
  // The lease asked for, in seconds.
  std::uint32_t lease_seconds = 3600;
  // The router to ask ("a.b.c.d"); "": the default route's gateway.
  std::string gateway;
  // The first wait for a UDP answer; it doubles with each of 4 tries. The
  // SSDP search waits 8 times it, an HTTP exchange 20 times it.
  std::chrono::milliseconds answer_wait{250};
  // The first wait before asking again after a failure; it doubles up to 32
  // times this.
  std::chrono::milliseconds retry_wait{60000};
};

enum class MappingPhase { kOff, kTrying, kMapped, kFailed, kNotPublic };
// "off", "trying", "mapped", "failed", "not_public".
const char* PhaseName(MappingPhase phase);

struct MappingStatus {
  MappingPhase phase = MappingPhase::kOff;
  std::string protocol;  // "PCP", "NAT-PMP", "UPnP"; "" before one answered
  std::string router;    // "a.b.c.d"; "" when none is known
  std::string external;  // "a.b.c.d:port" while mapped; else ""
};

}  // namespace quorvane::portmap
