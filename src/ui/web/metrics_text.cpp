// The Prometheus text exposition (format 0.0.4): every family has its
// # HELP and # TYPE lines; names follow Prometheus conventions (prefix
// quorvane_, counters end in _total, base units seconds and bytes). The
// process_* families are the names Prometheus client libraries give them.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/wire.hpp"
#include "ui/web/status_figures.hpp"

namespace quorvane::web {
namespace {

// A series' labels: name and value, in order.
using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Builds the exposition text in `out_`. `Family` must come before its samples, because `Series`
// writes the name that `Family` stored in `name_`. `Take` hands the text over once all families
// are written.
class Writer {
 public:
  // Starts a family: its # HELP and # TYPE lines.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    // Only a view of the name is kept. Every `Family` call in `MetricsText` passes a literal, so
    // the view stays valid for the samples that follow.
    name_ = name;
    Append("# HELP ", name, " ", help, "\n# TYPE ", name, " ", type, "\n");
  }
  // One sample of the current family, with an optional label.
  void Sample(double value, std::string_view label = {}, std::string_view label_value = {}) {
    // An empty label name gives an empty label list, so the line has no braces, e.g.
    // `quorvane_players 3`.
    Series(label.empty() ? Labels{} : Labels{{label, label_value}});
    AppendNumber(value);
    out_ += '\n';
  }
  // Unsigned counts go to the `Labels` overload, which prints them as integers. This keeps every
  // digit of counts above 2^53, which a double would round.
  void Sample(std::uint64_t value, std::string_view label = {}, std::string_view label_value = {}) {
    Sample(value, label.empty() ? Labels{} : Labels{{label, label_value}});
  }
  // One sample of the current family with its labels.
  void Sample(std::uint64_t value, Labels labels) {
    Series(labels);
    // The largest 64-bit value has 20 decimal digits, so 24 bytes always hold it.
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out_.append(buffer, end);
    out_ += '\n';
  }
  // Moves the text out, so call it once, after the last sample.
  std::string Take() { return std::move(out_); }

 private:
  // A fold expression that appends each part in turn. Each part must be something
  // `std::string::append` accepts, such as a string_view or a literal.
  template <typename... Parts>
  void Append(const Parts&... parts) {
    (out_.append(parts), ...);
  }
  // The series name and its labels, then the space before the value. A
  // label value has its backslashes, quotes and line feeds escaped.
  void Series(Labels labels) {
    out_ += name_;
    // The first label opens the braces and each later one is preceded by a comma. For example, two
    // labels give `name{action="a",surface="b"} 5`.
    const char* separator = "{";
    for (const auto& [label, label_value] : labels) {
      Append(separator, label, "=\"");
      separator = ",";
      for (const char ch : label_value) {
        switch (ch) {
          case '\\':
            out_ += "\\\\";
            break;
          case '"':
            out_ += "\\\"";
            break;
          case '\n':
            out_ += "\\n";
            break;
          default:
            // Any other byte is copied as is. Only these three are escaped, so a label with a line
            // feed still stays on one line.
            out_ += ch;
        }
      }
      out_ += '"';
    }
    // The closing brace is written only when a label opened one.
    if (labels.size() > 0) out_ += '}';
    out_ += ' ';
  }
  void AppendNumber(double value) {
    // NaN and infinities are spelled the way the exposition format expects, not the way `to_chars`
    // would spell them.
    if (std::isnan(value)) {
      out_ += "NaN";
    } else if (std::isinf(value)) {
      out_ += value > 0 ? "+Inf" : "-Inf";
    } else {
      // Shortest text that reads back as the same double.
      char buffer[32];
      // Without a format argument, `to_chars` gives the shortest round-trip form. The longest
      // double written this way is about 24 characters, so 32 bytes are enough.
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
      out_.append(buffer, end);
    }
  }

  std::string out_;
  std::string_view name_;
};

}  // namespace

// Writes every family in a fixed order with one `Writer`. A family whose loop writes no sample
// still keeps its HELP and TYPE lines: for example, moderation when every count is zero, or an
// empty `page_refusals`.
std::string MetricsText(const MetricsFigures& figures) {
  const ServerSnapshot& s = figures.server;
  const CoreCounters& c = s.counters;
  Writer w;

  w.Family("quorvane_build_info", "gauge", "Always 1; the label names the program's version.");
  w.Sample(std::uint64_t{1}, "version", figures.version);
  w.Family("quorvane_running", "gauge", "1 while the server listens for players, 0 while stopped.");
  w.Sample(std::uint64_t{s.running ? 1u : 0u});
  w.Family("quorvane_players", "gauge", "Registered players.");
  w.Sample(static_cast<std::uint64_t>(s.players.size()));
  w.Family("quorvane_capacity_players", "gauge", "Player slots (0 while stopped).");
  // A capacity of zero or below is written as 0. Casting a negative value straight to an unsigned
  // type would give a huge number.
  w.Sample(static_cast<std::uint64_t>(s.capacity > 0 ? s.capacity : 0));
  w.Family("quorvane_connections", "gauge", "Open connections by state.");
  w.Sample(static_cast<std::uint64_t>(s.registering), "state", "registering");
  w.Sample(static_cast<std::uint64_t>(s.registered), "state", "registered");
  w.Sample(static_cast<std::uint64_t>(s.draining), "state", "draining");

  w.Family("quorvane_connections_accepted_total", "counter", "Connections accepted.");
  w.Sample(c.connections_accepted);
  w.Family("quorvane_connections_refused_banned_total", "counter",
           "Connections closed at once because their address is banned.");
  w.Sample(c.refused_banned);
  w.Family("quorvane_registrations_total", "counter", "Registration exchanges by how they ended.");
  // Each slot of `registrations` is labelled with the result whose enum value is its index.
  for (std::size_t i = 0; i < c.registrations.size(); ++i) {
    w.Sample(c.registrations[i], "result",
             RegistrationResultLabel(static_cast<RegistrationResult>(i)));
  }
  w.Family("quorvane_messages_received_total", "counter",
           "Framed messages received from players, by kind byte.");
  // Walks all 256 byte values. Only kinds for which `KindLength` gives a value get a series,
  // labelled in decimal (kind 7 gives `kind="7"`).
  for (int kind = 0; kind < 256; ++kind) {
    const auto k = static_cast<std::uint8_t>(kind);
    if (!wire::KindLength(k)) continue;  // never counted: a protocol error
    const std::string label = std::to_string(kind);
    w.Sample(c.messages_in_by_kind[k], "kind", label);
  }
  w.Family("quorvane_deliveries_total", "counter", "Messages queued to a receiving player.");
  w.Sample(c.deliveries);
  w.Family("quorvane_sent_bytes_total", "counter", "Bytes the operating system took for sending.");
  w.Sample(c.bytes_out);
  w.Family("quorvane_writes_total", "counter",
           "Write calls that handed bytes to the operating system; its rate is writes per second.");
  w.Sample(c.writes);
  w.Family("quorvane_drops_total", "counter",
           "Connections that held a slot and ended, by why (registration_* and taken_over: "
           "before registering; proxy_refused: a refused PROXY header, with or without a slot).");
  for (std::size_t i = 0; i < c.drops.size(); ++i) {
    w.Sample(c.drops[i], "reason", DropReasonLabel(static_cast<DropReason>(i)));
  }
  w.Family("quorvane_send_budget_exceeded_total", "counter",
           "Times a player went over its send budget.");
  w.Sample(c.budget_exceeded);
  w.Family("quorvane_pacing_interval_seconds", "gauge",
           "Write pacing interval in force (0: writes are not paced).");
  // The interval is kept in microseconds; dividing by 1e6 gives seconds, so 2500 becomes 0.0025.
  w.Sample(s.pacing_interval_us / 1e6);
  w.Family("quorvane_event_loop_busy_ratio", "gauge",
           "Share of the last second the I/O thread spent on the CPU.");
  w.Sample(figures.busy_share);
  w.Family("quorvane_moderation_actions_total", "counter",
           "Moderation actions taken, by what (logins and join codes right and wrong too) and "
           "from where (server: the chat limit and the wrong-code ban). A series appears "
           "with its first action.");
  for (std::size_t ai = 0; ai < static_cast<std::size_t>(ModerationAction::kCount); ++ai) {
    for (std::size_t si = 0; si < static_cast<std::size_t>(ModerationSurface::kCount); ++si) {
      const auto action = static_cast<ModerationAction>(ai);
      const auto surface = static_cast<ModerationSurface>(si);
      // Sixty pairs, most of which never happen (a login is always from the
      // chat): only those that did are written.
      const std::uint64_t count = figures.moderation.Of(action, surface);
      // Only pairs that happened at least once are written, so a series appears with its first
      // action.
      if (count == 0) continue;
      w.Sample(count, {{"action", ModerationActionLabel(action)},
                       {"surface", ModerationSurfaceLabel(surface)}});
    }
  }
  w.Family("quorvane_page_refusals_total", "counter",
           "Requests and connections the status page refused, by why.");
  for (const RefusalCount& refusal : figures.page_refusals) {
    w.Sample(refusal.count, "reason", refusal.label);
  }

  using portmap::MappingPhase;
  w.Family("quorvane_port_mapping", "gauge",
           "1 for the state of the router's forwarding of the game port, 0 for the others.");
  // A one-hot gauge: the phase in force gets 1 and each of the other listed phases gets 0. For
  // example, with `kMapped` in force, only the series labelled with `PhaseName(kMapped)` reads 1.
  for (const MappingPhase phase : {MappingPhase::kOff, MappingPhase::kTrying, MappingPhase::kMapped,
                                   MappingPhase::kFailed, MappingPhase::kNotPublic}) {
    w.Sample(std::uint64_t{figures.port_mapping.phase == phase ? 1u : 0u}, "state",
             portmap::PhaseName(phase));
  }
  w.Family("quorvane_port_mapping_protocol", "gauge",
           "1 for the protocol the router forwards the game port with, 0 for the others.");
  // When the protocol matches none of the three names, all three series read 0.
  for (const char* protocol : {"PCP", "NAT-PMP", "UPnP"}) {
    w.Sample(std::uint64_t{figures.port_mapping.protocol == protocol ? 1u : 0u}, "protocol",
             protocol);
  }
  w.Family("process_cpu_seconds_total", "counter", "User and system CPU time of the process.");
  w.Sample(figures.process_cpu_seconds);
  w.Family("process_resident_memory_bytes", "gauge", "Resident memory of the process.");
  w.Sample(figures.resident_bytes);
  w.Family("process_start_time_seconds", "gauge",
           "Start time of the process since 1970-01-01 UTC.");
  // `started_at` is converted to a double, as the gauge's sample requires.
  w.Sample(static_cast<double>(figures.started_at));
  w.Family("process_open_fds", "gauge", "Open file descriptors (Windows: handles) of the process.");
  w.Sample(figures.open_fds);
  return w.Take();
}

}  // namespace quorvane::web
