// The /api/state document. Names and event text are UTF-8 (client names
// were converted where they entered them); the JSON library escapes them and
// replaces any byte that is not UTF-8, so no byte a client sends can end a
// string or break the document.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "protocol/code_page.hpp"
#include "protocol/registration.hpp"
#include "protocol/wire.hpp"
#include "server/ban_list.hpp"
#include "ui/web/status_figures.hpp"

namespace quorvane::web {
namespace {

using nlohmann::json;

// A coordinate, or null when it is not a finite number.
json Coordinate(float value) {
  return std::isfinite(value) ? json(static_cast<double>(value)) : json(nullptr);
}

json Server(const ServerSnapshot& now, const StatusFigures& figures) {
  return {{"running", now.running},
          {"port", now.port},
          {"capacity", now.capacity},
          {"players", now.players.size()},
          {"registering", now.registering},
          {"draining", now.draining},
          {"uptime_s", figures.uptime_s},
          {"started_at", figures.started_at},
          {"cpu_share", figures.process_cpu_share},
          {"busy_share", figures.busy_share},
          {"writes_per_s", figures.writes_per_s},
          {"resident_bytes", static_cast<std::uint64_t>(std::max(0.0, figures.resident_bytes))},
          {"pacing_interval_us", now.pacing_interval_us}};
}

// The names of a player row's columns, in order.
const json& PlayerFields() {
  // connection: the player's connection number, never repeated in a run;
  // kick and ban send it back, so a slot taken since is not acted on.
  static const json fields = {"slot",           "name",          "address", "connected_since",
                              "messages_per_s", "bytes_waiting", "lag_s",   "position",
                              "connection",     "round_trip_ms", "held"};
  return fields;
}

// One player as a row of PlayerFields: rows (arrays) rather than objects,
// because the page asks four times a second and an array costs a quarter of
// an object to build and half of it to send.
json Player(const PlayerInfo& p, const StatusFigures& figures) {
  const auto rate = figures.player_rate.find(p.connection_id);
  json row = json::array();
  auto& cells = row.get_ref<json::array_t&>();
  cells.reserve(11);
  cells.emplace_back(p.slot);
  cells.emplace_back(p.name);
  cells.emplace_back(AddressText(p.address));
  cells.emplace_back(p.connected_since);
  cells.emplace_back(rate == figures.player_rate.end() ? 0.0 : rate->second);
  cells.emplace_back(p.bytes_waiting);
  cells.emplace_back(p.lag_seconds);
  if (p.position_known) {
    cells.emplace_back(json::array({Coordinate(p.x), Coordinate(p.y), Coordinate(p.z)}));
  } else {
    cells.emplace_back(nullptr);
  }
  cells.emplace_back(p.connection_id);
  if (p.round_trip_ms >= 0) {
    cells.emplace_back(p.round_trip_ms);
  } else {
    cells.emplace_back(nullptr);
  }
  cells.emplace_back(p.held);  // waits in the lobby of a private server
  return row;
}

// A list in the ban file's format (the bans, the mutes) with each entry's
// time left; "saved" is false while the store's last write failed (the
// entries in force would not survive a restart).
json Entries(const BanStore* store, std::int64_t now_unix) {
  if (store == nullptr) return {{"available", false}, {"saved", true}, {"rows", json::array()}};
  json rows = json::array();
  for (const Ban& ban : store->Current()->bans()) {
    json row = {{"range", ban.range.Text()}, {"name", ban.name}, {"reason", ban.reason}};
    if (ban.until) {
      const std::int64_t until = ban.until->time_since_epoch().count();
      row["until"] = until;
      row["left_s"] = std::max<std::int64_t>(0, until - now_unix);
    } else {
      row["until"] = nullptr;
      row["left_s"] = nullptr;
    }
    rows.push_back(std::move(row));
  }
  return {{"available", true},
          {"saved", !store->WriteFailed()},
          {"settled", store->Settled()},
          {"rows", std::move(rows)}};
}

// What players said, newer than `after`; text and names as UTF-8.
json Chat(const ChatRing* chat, std::uint64_t after) {
  if (chat == nullptr) return {{"on", false}, {"last_seq", 0}, {"lines", json::array()}};
  json lines = json::array();
  chat->Since(after, [&lines](const ChatLine& line) {
    const auto* text = reinterpret_cast<const char*>(line.text.data());
    const std::string_view raw(
        text, static_cast<std::size_t>(std::find(line.text.begin(), line.text.end(), 0) -
                                       line.text.begin()));
    lines.push_back({{"seq", line.seq},
                     {"time", line.unix_time},
                     {"slot", line.slot},
                     {"connection", line.connection},
                     {"name", registration::NameText(line.name)},
                     {"text", Cp1252ToUtf8(raw)}});
  });
  return {{"on", true}, {"last_seq", chat->LastSeq()}, {"lines", std::move(lines)}};
}

}  // namespace

std::string StateJson(const ServerSnapshot& now, const StatusFigures& figures,
                      const std::vector<EventRow>& events, std::string_view token,
                      std::uint64_t last_seq, std::int64_t traffic_after, const PageLists& lists) {
  json doc;
  doc["server"] = Server(now, figures);
  doc["token"] = std::string(token);
  doc["range"] = wire::kRangeLimit;
  doc["player_fields"] = PlayerFields();
  json& players = doc["players"] = json::array();
  for (const PlayerInfo& p : now.players) players.push_back(Player(p, figures));
  json& rows = doc["events"] = json::array();
  for (const EventRow& row : events) {
    rows.push_back({{"seq", row.seq}, {"time", row.time_text}, {"text", row.text}});
    last_seq = std::max(last_seq, row.seq);
  }
  doc["last_event_seq"] = last_seq;
  json& traffic = doc["traffic"] = json::array();
  for (const TrafficPoint& point : figures.traffic) {
    if (point.unix_time <= traffic_after) continue;
    traffic.push_back({{"t", point.unix_time},
                       {"in", point.messages_in_per_s},
                       {"out", point.deliveries_out_per_s}});
  }
  doc["bans"] = Entries(lists.bans, lists.now_unix);
  doc["mutes"] = Entries(lists.mutes, lists.now_unix);
  // Whoever sees the state may steer the server (the password, when one is
  // set, guards every request): the code is shown as the bans are.
  doc["lobby"] = {{"private", lists.join_code != nullptr},
                  {"code", lists.join_code ? json(*lists.join_code) : json(nullptr)}};
  doc["chat"] = Chat(lists.chat, lists.chat_after);
  if (lists.port_mapping) {
    const portmap::MappingStatus& m = *lists.port_mapping;
    doc["port_mapping"] = {{"state", portmap::PhaseName(m.phase)},
                           {"protocol", m.protocol},
                           {"router", m.router},
                           {"external", m.external}};
  }
  // A byte that is not UTF-8 (an operator's reason typed in another code
  // page) becomes U+FFFD instead of making dump throw.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace quorvane::web
