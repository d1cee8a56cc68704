#pragma once
// A small, representative set of status figures: two players (one never
// positioned, one with a hostile name), counters in several labels, two
// traffic points. Shared by the unit tests and the metrics lint program.

#include <cmath>
#include <string>

#include "ui/web/status_figures.hpp"

namespace quorvane::test {

using web::MetricsFigures;
using web::StatusFigures;
using web::TrafficPoint;

inline StatusFigures FixtureFigures() {
  StatusFigures f;
  ServerSnapshot& s = f.server;
  s.running = true;
  s.port = 1500;
  s.capacity = 16;
  s.registering = 1;
  s.registered = 2;
  s.draining = 0;
  s.pacing_interval_us = 250;
  CoreCounters& c = s.counters;
  c.messages_in_by_kind[1] = 40;
  c.messages_in_by_kind[24] = 3;
  c.deliveries = 120;
  c.bytes_out = 4096;
  c.writes = 60;
  c.connections_accepted = 5;
  c.refused_banned = 1;
  c.budget_exceeded = 2;
  c.Count(RegistrationResult::kRegistered);
  c.Count(RegistrationResult::kRegistered);
  c.Count(RegistrationResult::kFull);
  c.Count(DropReason::kQuit);
  c.Count(DropReason::kLag);

  PlayerInfo alice;
  alice.slot = 1;
  alice.connection_id = 7;
  alice.name = "Alice";
  alice.address = 0x7F000001;  // 127.0.0.1
  alice.connected_since = 1765600000;
  alice.messages_in = 40;
  alice.bytes_waiting = 12;
  alice.lag_seconds = 0.25;
  alice.position_known = true;
  alice.x = 1.5f;
  alice.y = -20.0f;
  alice.z = 3.0f;
  alice.round_trip_ms = 0.125;
  s.players.push_back(alice);

  PlayerInfo hostile;
  hostile.slot = 2;
  hostile.connection_id = 9;
  hostile.name = "<img src=x onerror=alert(1)>";
  hostile.address = 0x0A000205;  // 10.0.2.5
  hostile.connected_since = 1765600050;
  hostile.messages_in = 3;
  s.players.push_back(hostile);  // never positioned

  f.started_at = 1765599900;
  f.uptime_s = 123.5;
  f.process_cpu_seconds = 1.25;
  f.process_cpu_share = 0.02;
  f.resident_bytes = 12345678;
  f.busy_share = 0.01;
  f.writes_per_s = 60;
  f.player_rate[7] = 12.5;
  f.traffic.push_back(TrafficPoint{1765600022, 40.0, 120.0});
  f.traffic.push_back(TrafficPoint{1765600023, 3.0, 6.0});
  return f;
}

// The metrics of a scrape of the same server: its figures, the version,
// open descriptors and two kinds of page refusals.
inline MetricsFigures FixtureMetrics() {
  const StatusFigures f = FixtureFigures();
  MetricsFigures m;
  m.server = f.server;
  m.version = "1.2\"b";  // a quote, to be escaped
  m.started_at = f.started_at;
  m.process_cpu_seconds = f.process_cpu_seconds;
  m.resident_bytes = f.resident_bytes;
  m.open_fds = 17;
  m.busy_share = f.busy_share;
  web::RefusalLog refusals(nullptr);
  refusals.Limited(401, "");
  refusals.Limited(401, "");
  refusals.Limited(web::kLogQueueFull, "");
  refusals.Limited(418, "");
  m.page_refusals = refusals.Counts();
  m.port_mapping.phase = portmap::MappingPhase::kMapped;
  m.port_mapping.protocol = "UPnP";
  m.moderation.Count(ModerationAction::kKick, ModerationSurface::kPage);
  m.moderation.Count(ModerationAction::kKick, ModerationSurface::kPage);
  m.moderation.Count(ModerationAction::kLoginWrong, ModerationSurface::kChat);
  return m;
}

}  // namespace quorvane::test
