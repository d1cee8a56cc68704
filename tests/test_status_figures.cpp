// The status figures: the metrics text, the state document and the sampler.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/registration.hpp"
#include "status_fixture.hpp"
#include "ui/web/status_figures.hpp"

namespace quorvane::web {
namespace {

using nlohmann::json;
using test::FixtureFigures;
using test::FixtureMetrics;

// Every kind the wire table knows (0..31) has a line, zero or not, so the
// series do not come and go.
std::string KindLines() {
  // Builds the received-messages block in ascending kind order, one line per kind, because the
  // exact-text test expects every series to be present.
  std::string lines;
  // All 32 kinds get a line, including the zero ones, so each series stays present between
  // scrapes.
  for (int kind = 0; kind < 32; ++kind) {
    // Only kinds 1 and 24 are non-zero in the fixture's counters. For example, kind 1 yields the
    // line quorvane_messages_received_total{kind="1"} 40 and kind 2 yields ...{kind="2"} 0.
    const char* value = kind == 1 ? "40" : kind == 24 ? "3" : "0";
    lines +=
        "quorvane_messages_received_total{kind=\"" + std::to_string(kind) + "\"} " + value + "\n";
  }
  return lines;
}

// Compares the whole text byte for byte. Any change to the order of families, a HELP line, a label
// order or a number's spelling fails this test. The version label is expected with its quote
// escaped by a backslash, as label values in the Prometheus text format need.
TEST(MetricsText, ExactTextOfTheFixture) {
  // Two raw strings with KindLines() spliced between them, since the per-kind block sits between
  // the messages header and the deliveries family.
  const std::string expected =
      std::string(
          R"(# HELP quorvane_build_info Always 1; the label names the program's version.
# TYPE quorvane_build_info gauge
quorvane_build_info{version="1.2\"b"} 1
# HELP quorvane_running 1 while the server listens for players, 0 while stopped.
# TYPE quorvane_running gauge
quorvane_running 1
# HELP quorvane_players Registered players.
# TYPE quorvane_players gauge
quorvane_players 2
# HELP quorvane_capacity_players Player slots (0 while stopped).
# TYPE quorvane_capacity_players gauge
quorvane_capacity_players 16
# HELP quorvane_connections Open connections by state.
# TYPE quorvane_connections gauge
quorvane_connections{state="registering"} 1
quorvane_connections{state="registered"} 2
quorvane_connections{state="draining"} 0
# HELP quorvane_connections_accepted_total Connections accepted.
# TYPE quorvane_connections_accepted_total counter
quorvane_connections_accepted_total 5
# HELP quorvane_connections_refused_banned_total Connections closed at once because their address is banned.
# TYPE quorvane_connections_refused_banned_total counter
quorvane_connections_refused_banned_total 1
# HELP quorvane_registrations_total Registration exchanges by how they ended.
# TYPE quorvane_registrations_total counter
quorvane_registrations_total{result="registered"} 2
quorvane_registrations_total{result="version_mismatch"} 0
quorvane_registrations_total{result="failed"} 0
quorvane_registrations_total{result="full"} 1
# HELP quorvane_messages_received_total Framed messages received from players, by kind byte.
# TYPE quorvane_messages_received_total counter
)") + KindLines() +
      R"(# HELP quorvane_deliveries_total Messages queued to a receiving player.
# TYPE quorvane_deliveries_total counter
quorvane_deliveries_total 120
# HELP quorvane_sent_bytes_total Bytes the operating system took for sending.
# TYPE quorvane_sent_bytes_total counter
quorvane_sent_bytes_total 4096
# HELP quorvane_writes_total Write calls that handed bytes to the operating system; its rate is writes per second.
# TYPE quorvane_writes_total counter
quorvane_writes_total 60
# HELP quorvane_drops_total Connections that held a slot and ended, by why (registration_* and taken_over: before registering; proxy_refused: a refused PROXY header, with or without a slot).
# TYPE quorvane_drops_total counter
quorvane_drops_total{reason="quit"} 1
quorvane_drops_total{reason="closed"} 0
quorvane_drops_total{reason="protocol_error"} 0
quorvane_drops_total{reason="output_limit"} 0
quorvane_drops_total{reason="lag"} 1
quorvane_drops_total{reason="write_failed"} 0
quorvane_drops_total{reason="kicked"} 0
quorvane_drops_total{reason="banned"} 0
quorvane_drops_total{reason="shutdown"} 0
quorvane_drops_total{reason="registration_failed"} 0
quorvane_drops_total{reason="registration_timed_out"} 0
quorvane_drops_total{reason="taken_over"} 0
quorvane_drops_total{reason="lobby_timeout"} 0
quorvane_drops_total{reason="proxy_refused"} 0
quorvane_drops_total{reason="kicked_by_moderator"} 0
quorvane_drops_total{reason="kicked_by_admin"} 0
quorvane_drops_total{reason="chat_flood"} 0
quorvane_drops_total{reason="reserved_name"} 0
# HELP quorvane_send_budget_exceeded_total Times a player went over its send budget.
# TYPE quorvane_send_budget_exceeded_total counter
quorvane_send_budget_exceeded_total 2
# HELP quorvane_pacing_interval_seconds Write pacing interval in force (0: writes are not paced).
# TYPE quorvane_pacing_interval_seconds gauge
quorvane_pacing_interval_seconds 0.00025
# HELP quorvane_event_loop_busy_ratio Share of the last second the I/O thread spent on the CPU.
# TYPE quorvane_event_loop_busy_ratio gauge
quorvane_event_loop_busy_ratio 0.01
# HELP quorvane_moderation_actions_total Moderation actions taken, by what (logins and join codes right and wrong too) and from where (server: the chat limit and the wrong-code ban). A series appears with its first action.
# TYPE quorvane_moderation_actions_total counter
quorvane_moderation_actions_total{action="kick",surface="page"} 2
quorvane_moderation_actions_total{action="login_wrong",surface="chat"} 1
# HELP quorvane_page_refusals_total Requests and connections the status page refused, by why.
# TYPE quorvane_page_refusals_total counter
quorvane_page_refusals_total{reason="bad_request"} 0
quorvane_page_refusals_total{reason="wrong_password"} 2
quorvane_page_refusals_total{reason="forbidden"} 0
quorvane_page_refusals_total{reason="method_not_allowed"} 0
quorvane_page_refusals_total{reason="body_too_large"} 0
quorvane_page_refusals_total{reason="unsupported_media_type"} 0
quorvane_page_refusals_total{reason="wrong_host"} 0
quorvane_page_refusals_total{reason="password_penalty"} 0
quorvane_page_refusals_total{reason="head_too_large"} 0
quorvane_page_refusals_total{reason="connection_limit"} 0
quorvane_page_refusals_total{reason="address_connection_limit"} 0
quorvane_page_refusals_total{reason="password_queue_full"} 1
quorvane_page_refusals_total{reason="other"} 1
# HELP quorvane_port_mapping 1 for the state of the router's forwarding of the game port, 0 for the others.
# TYPE quorvane_port_mapping gauge
quorvane_port_mapping{state="off"} 0
quorvane_port_mapping{state="trying"} 0
quorvane_port_mapping{state="mapped"} 1
quorvane_port_mapping{state="failed"} 0
quorvane_port_mapping{state="not_public"} 0
# HELP quorvane_port_mapping_protocol 1 for the protocol the router forwards the game port with, 0 for the others.
# TYPE quorvane_port_mapping_protocol gauge
quorvane_port_mapping_protocol{protocol="PCP"} 0
quorvane_port_mapping_protocol{protocol="NAT-PMP"} 0
quorvane_port_mapping_protocol{protocol="UPnP"} 1
# HELP process_cpu_seconds_total User and system CPU time of the process.
# TYPE process_cpu_seconds_total counter
process_cpu_seconds_total 1.25
# HELP process_resident_memory_bytes Resident memory of the process.
# TYPE process_resident_memory_bytes gauge
process_resident_memory_bytes 12345678
# HELP process_start_time_seconds Start time of the process since 1970-01-01 UTC.
# TYPE process_start_time_seconds gauge
process_start_time_seconds 1765599900
# HELP process_open_fds Open file descriptors (Windows: handles) of the process.
# TYPE process_open_fds gauge
process_open_fds 17
)";
  // MetricsText takes only the metrics figures; everything in the expected text comes from
  // FixtureMetrics().
  EXPECT_EQ(MetricsText(FixtureMetrics()), expected);
}

// Checks how a double is spelled, using busy_share as the carrier: zero without a decimal point,
// the shortest round-trip form, a two-digit exponent, and NaN, +Inf and -Inf as Prometheus writes
// them.
TEST(MetricsText, NumbersInPrometheusSpelling) {
  struct Case {
    double busy;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {0.1, "0.1"},  // shortest text that reads back the same
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  // Each case starts from a fresh copy of the fixture, so earlier cases cannot leak into later
  // ones.
  for (const auto& c : cases) {
    auto figures = FixtureMetrics();
    figures.busy_share = c.busy;
    // The search is anchored on the preceding newline and the trailing newline. This makes it
    // match the whole line, so "0.1" would not pass on a value like "0.125".
    EXPECT_NE(
        MetricsText(figures).find(std::string("\nquorvane_event_loop_busy_ratio ") + c.text + "\n"),
        std::string::npos)
        << c.text;
  }
}

// The document with each player row turned into an object by the names in
// "player_fields" (as the page does), and a position row into {x, y, z}.
json State(const StatusFigures& figures, const std::vector<EventRow>& events = {},
           std::uint64_t last_seq = 0) {
  // Uses the figures' own server snapshot, the fixed token "ab12" and the caller's events and last
  // sequence number. The traffic cut-off and page lists are left at their defaults.
  json doc = json::parse(StateJson(figures.server, figures, events, "ab12", last_seq));
  json players = json::array();
  for (const json& row : doc.at("players")) {
    json player = json::object();
    // Column i of every row is named by entry i of "player_fields", so the test follows the column
    // order the document announces rather than hard-coding it.
    for (std::size_t i = 0; i < doc.at("player_fields").size(); ++i) {
      player[doc.at("player_fields")[i].get<std::string>()] = row.at(i);
    }
    // at() throws if the document has no "position" column, which turns a dropped column into a
    // test error.
    json& at = player.at("position");
    // A null position stays null; otherwise the three-element array [x, y, z] becomes an object
    // keyed x, y and z.
    if (!at.is_null()) at = {{"x", at.at(0)}, {"y", at.at(1)}, {"z", at.at(2)}};
    players.push_back(std::move(player));
  }
  doc["players"] = std::move(players);
  return doc;
}

TEST(StateJson, ServerPlayersAndTraffic) {
  const json doc = State(FixtureFigures());
  const json& server = doc.at("server");
  EXPECT_EQ(server.at("running"), true);
  EXPECT_EQ(server.at("port"), 1500);
  EXPECT_EQ(server.at("capacity"), 16);
  EXPECT_EQ(server.at("players"), 2);
  EXPECT_EQ(server.at("registering"), 1);
  EXPECT_EQ(server.at("draining"), 0);
  // The fixture's uptime is 123.5 seconds and travels as a fractional number, not rounded.
  EXPECT_EQ(server.at("uptime_s"), 123.5);
  EXPECT_EQ(server.at("started_at"), 1765599900);
  EXPECT_EQ(server.at("cpu_share"), 0.02);
  EXPECT_EQ(server.at("busy_share"), 0.01);
  EXPECT_EQ(server.at("writes_per_s"), 60);
  EXPECT_EQ(server.at("resident_bytes"), 12345678);
  // The same pacing interval that the metrics text gives as 0.00025 seconds appears here in
  // microseconds: 0.00025 s is 250 µs.
  EXPECT_EQ(server.at("pacing_interval_us"), 250);
  EXPECT_EQ(doc.at("token"), "ab12");
  EXPECT_EQ(doc.at("range"), 350);

  // Players travel as rows under named columns.
  const json raw = json::parse(StateJson(FixtureFigures().server, FixtureFigures(), {}, "ab12"));
  // The column order is part of the format. Index 7 is position, 8 is connection and 10 is held,
  // which are the indexes the raw checks below rely on.
  EXPECT_EQ(raw.at("player_fields"),
            json({"slot", "name", "address", "connected_since", "messages_per_s", "bytes_waiting",
                  "lag_s", "position", "connection", "round_trip_ms", "held"}));
  EXPECT_EQ(raw.at("players")[0].at(7), json({1.5, -20.0, 3.0}));
  // Column 8 holds the connection number that the page returns with a kick or ban.
  EXPECT_EQ(raw.at("players")[0].at(8), 7);  // the connection kick and ban send back
  const json& players = doc.at("players");
  ASSERT_EQ(players.size(), 2u);
  const json& alice = players[0];
  EXPECT_EQ(alice.at("slot"), 1);
  EXPECT_EQ(alice.at("name"), "Alice");
  EXPECT_EQ(alice.at("address"), "127.0.0.1");
  EXPECT_EQ(alice.at("connected_since"), 1765600000);
  EXPECT_EQ(alice.at("messages_per_s"), 12.5);
  EXPECT_EQ(alice.at("bytes_waiting"), 12);
  EXPECT_EQ(alice.at("lag_s"), 0.25);
  EXPECT_EQ(alice.at("position"), json({{"x", 1.5}, {"y", -20.0}, {"z", 3.0}}));
  // The second player has no rate yet and never sent a position.
  EXPECT_EQ(players[1].at("address"), "10.0.2.5");
  EXPECT_EQ(players[1].at("messages_per_s"), 0.0);
  EXPECT_TRUE(players[1].at("position").is_null());
  // The kernel's round-trip time, or null when it has no measurement.
  EXPECT_EQ(alice.at("round_trip_ms"), 0.125);
  EXPECT_TRUE(players[1].at("round_trip_ms").is_null());
  // A player held in a private server's lobby is marked.
  EXPECT_EQ(alice.at("held"), false);
  // StateJson takes the server snapshot apart from the other figures, so one changed copy can be
  // passed in while the rest stays the fixture's.
  ServerSnapshot lobby = FixtureFigures().server;
  lobby.players[1].held = true;
  const json held = json::parse(StateJson(lobby, FixtureFigures(), {}, "ab12"));
  // Column 10 is "held", as the player_fields list above shows.
  EXPECT_EQ(held.at("players")[1].at(10), true);

  // The fixture's two points are at 1765600022 and 1765600023, listed oldest first.
  const json& traffic = doc.at("traffic");  // oldest first
  ASSERT_EQ(traffic.size(), 2u);
  EXPECT_EQ(traffic[0], json({{"t", 1765600022}, {"in", 40.0}, {"out", 120.0}}));
  EXPECT_EQ(traffic[1].at("t"), 1765600023);
  // A page that has the points up to a time gets only the newer ones.
  const auto after = [&](std::int64_t t) {
    return json::parse(StateJson(FixtureFigures().server, FixtureFigures(), {}, "ab12", 0, t))
        .at("traffic")
        .size();
  };
  EXPECT_EQ(after(1765600022), 1u);
  EXPECT_EQ(after(1765600023), 0u);
}

// What players said: names and text converted from the clients' code page,
// only the lines newer than the page's mark, the newest kChatLines kept.
TEST(StateJson, ChatLinesNewerThanTheMark) {
  // The ring is filled through Record. Each call takes the next sequence number, so the two calls
  // below get seq 1 and seq 2.
  const auto chat = std::make_unique<ChatRing>();
  // Name is value-initialised, so the bytes after the copied name stay zero.
  registration::Name name{};
  // The byte 0xF6 is in the clients' code page; the expected JSON shows it as ö.
  const std::string raw_name = "Bj\xF6rn";
  std::copy(raw_name.begin(), raw_name.end(), name.begin());
  // The two leading bytes do not appear in the expected text and 0x80 shows as €. The markup,
  // however, reaches the page unchanged.
  const std::string said = std::string("\x01\x18") + "<b>\x80 5</b>";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(said.data());
  // The arguments are time, slot, connection, name and the message bytes with their length,
  // matching the fields of the expected line.
  chat->Record(1765600100, 1, 7, name, bytes, said.size());
  chat->Record(1765600101, 1, 7, name, bytes, said.size());
  // chat_after is the page's mark: only lines with a greater sequence number are returned.
  const auto lines = [&](std::uint64_t after) {
    PageLists lists;
    lists.chat = chat.get();
    lists.chat_after = after;
    return json::parse(
               StateJson(FixtureFigures().server, FixtureFigures(), {}, "ab12", 0, 0, lists))
        .at("chat");
  };
  // With mark 1, only seq 2 is left, while last_seq still reports the newest number in the ring.
  const json doc = lines(1);
  EXPECT_EQ(doc.at("on"), true);
  EXPECT_EQ(doc.at("last_seq"), 2);
  ASSERT_EQ(doc.at("lines").size(), 1u);
  EXPECT_EQ(doc.at("lines")[0], json({{"seq", 2},
                                      {"time", 1765600101},
                                      {"slot", 1},
                                      {"connection", 7},
                                      {"name", "Bj\u00f6rn"},
                                      {"text", "<b>\u20ac 5</b>"}}));
  // Mark 0 returns both lines.
  EXPECT_EQ(lines(0).at("lines").size(), 2u);
  // A full ring: the oldest lines make room.
  for (std::size_t i = 0; i < kChatLines; ++i) chat->Record(1, 1, 7, name, bytes, said.size());
  const json full = lines(0).at("lines");
  ASSERT_EQ(full.size(), kChatLines);
  EXPECT_EQ(full[0].at("seq"), 3);
  // No ring (CHAT=0): the panel is off.
  const json off = json::parse(StateJson(FixtureFigures().server, FixtureFigures(), {}, "ab12"));
  EXPECT_EQ(off.at("chat").at("on"), false);
  EXPECT_EQ(off.at("bans").at("available"), false);
}

// The moderation panel's lists: the join code only while the server is
// private, the mutes as the bans (not available without a list).
TEST(StateJson, TheLobbyAndTheMutes) {
  const std::string code = "K7PQ2XMA";
  // join_code is a pointer, and null means the server is not private.
  const struct Case {
    const char* what;
    const std::string* join_code;
    json lobby;
  } cases[] = {
      {"private", &code, {{"private", true}, {"code", "K7PQ2XMA"}}},
      {"not private", nullptr, {{"private", false}, {"code", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A default PageLists has no mute list. The expected answer is unavailable with saved true and
    // no rows.
    PageLists lists;
    lists.join_code = c.join_code;
    const json doc =
        json::parse(StateJson(FixtureFigures().server, FixtureFigures(), {}, "ab12", 0, 0, lists));
    EXPECT_EQ(doc.at("lobby"), c.lobby);
    EXPECT_EQ(doc.at("mutes"),
              json({{"available", false}, {"saved", true}, {"rows", json::array()}}));
  }
}

// Names and event text are UTF-8 (names were converted where they entered
// them): they reach the page as typed, the JSON library escapes what it must,
// and a byte that is not UTF-8 becomes U+FFFD instead of breaking the answer.
TEST(StateJson, TextReachesThePageAsTyped) {
  // Each input is expected back unchanged after a JSON round trip, except the last. HTML, quotes,
  // backslashes and control characters are escaped by the JSON library and restored by the parser.
  struct Case {
    std::string in, shown;
  } cases[] = {
      {"<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"},
      {"\"quoted\" \\ back", "\"quoted\" \\ back"},
      {"a\x01\x1b[2J\r\n\x7f", "a\x01\x1b[2J\r\n\x7f"},  // control characters stay characters
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
      {"Caf\xC3\xA9 \xE2\x80\x93 griefing \xE2\x82\xAC",
       "Caf\xC3\xA9 \xE2\x80\x93 griefing \xE2\x82\xAC"},
      {"Jos\xE9", "Jos\xEF\xBF\xBD"},  // not UTF-8: U+FFFD
  };
  for (const auto& c : cases) {
    auto figures = FixtureFigures();
    figures.server.players[1].name = c.in;
    // The same text also goes through an event row, so both the name path and the event path are
    // checked.
    const std::vector<EventRow> events = {EventRow{1, 0, "10:00", c.in + " logged in"}};
    const json doc = State(figures, events);
    EXPECT_EQ(doc.at("players")[1].at("name").get<std::string>(), c.shown) << c.in;
    EXPECT_EQ(doc.at("events")[0].at("text").get<std::string>(), c.shown + " logged in");
  }
}

// JSON has no NaN or infinity, so a non-finite coordinate is written as null while the finite one
// keeps its value.
TEST(StateJson, NonFiniteCoordinatesAreNull) {
  auto figures = FixtureFigures();
  PlayerInfo& p = figures.server.players[0];
  p.x = std::numeric_limits<float>::quiet_NaN();
  p.y = std::numeric_limits<float>::infinity();
  p.z = -2.5f;
  // The position array is still present because only its parts are null, so State() turns it into
  // an object here.
  const json position = State(figures).at("players")[0].at("position");
  EXPECT_TRUE(position.at("x").is_null());
  EXPECT_TRUE(position.at("y").is_null());
  EXPECT_EQ(position.at("z"), -2.5);
}

// Events are sent in the order given. last_event_seq is the larger of the ring's earlier LastSeq()
// and the newest row's seq; for example, rows {13, 12} with 12 give 13.
TEST(StateJson, EventsNewestFirstAndTheLastNumber) {
  struct Case {
    std::vector<std::uint64_t> rows;  // as the ring hands them: newest first
    std::uint64_t last_seq;           // the ring's LastSeq() before the rows were taken
    std::uint64_t expected;
  } cases[] = {
      {{12, 11, 10}, 12, 12},
      {{}, 12, 12},        // nothing new: the number stays
      {{13, 12}, 12, 13},  // a row came in between the two reads
      {{}, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<EventRow> events;
    for (const auto seq : c.rows) {
      events.push_back(EventRow{seq, 0, "13.12.2026 10:15:02", "row " + std::to_string(seq)});
    }
    const json doc = State(FixtureFigures(), events, c.last_seq);
    // ASSERT rather than EXPECT, because the loop below indexes both arrays by the same position.
    ASSERT_EQ(doc.at("events").size(), c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(doc.at("events")[i].at("seq"), c.rows[i]);
      EXPECT_EQ(doc.at("events")[i].at("text"), "row " + std::to_string(c.rows[i]));
      EXPECT_EQ(doc.at("events")[i].at("time"), "13.12.2026 10:15:02");
    }
    EXPECT_EQ(doc.at("last_event_seq"), c.expected);
  }
}

// The sampler on a private io_context, with snapshots the test makes: two
// samples, one (short) period apart.
constexpr std::chrono::milliseconds kTestPeriod{50};

// take() is called once by Start() and once when the timer fires. The second call sets the
// counters that the rates are measured against.
TEST(StatusSampler, RatesFromTwoSamples) {
  asio::io_context io;
  int calls = 0;
  auto take = [&] {
    ServerSnapshot s;
    s.running = true;
    PlayerInfo old_player;
    old_player.connection_id = 5;
    // Slot 2 changes from connection 6 to 8. Its rate must start from 8's own count, not from the
    // difference with 6's count.
    PlayerInfo replaced;  // slot 2: connection 6 before, 8 after (a new player)
    if (++calls == 1) {
      old_player.messages_in = 1000;
      replaced.connection_id = 6;
      replaced.messages_in = 5000;
    } else {
      // Kinds 1 and 2 together make 40 received messages in the period, while the first sample's
      // counters are all zero.
      s.counters.messages_in_by_kind[1] = 30;
      s.counters.messages_in_by_kind[2] = 10;
      s.counters.deliveries = 80;
      s.counters.writes = 20;
      old_player.messages_in = 1020;
      replaced.connection_id = 8;
      replaced.messages_in = 10;
      // Stopping is posted, not done in place, so the sampler can store the second sample before
      // run_for returns.
      asio::post(io, [&] { io.stop(); });
    }
    s.players = {old_player, replaced};
    return s;
  };
  StatusSampler sampler(io, take, kTestPeriod);
  // Start() samples at once and synchronously, which is why calls is already 1 on the next line.
  sampler.Start();
  // The first sample has no rates and no traffic point.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sampler.Latest().traffic.empty());
  // The player_rate key is the connection number. After the first sample, connection 5 is present
  // with a rate of 0.
  EXPECT_EQ(sampler.Latest().player_rate.at(5), 0.0);
  EXPECT_GT(sampler.Latest().started_at, 0);
  // The ten seconds only bound the run; the posted stop ends it after the second sample.
  io.run_for(std::chrono::seconds(10));
  ASSERT_EQ(calls, 2);

  const StatusFigures& f = sampler.Latest();
  ASSERT_EQ(f.traffic.size(), 1u);
  const TrafficPoint& point = f.traffic.back();
  ASSERT_GT(point.messages_in_per_s, 0.0);
  // The same period divides every rate: compare them to each other.
  const double per_message = point.messages_in_per_s / 40;  // 1 / seconds
  EXPECT_DOUBLE_EQ(point.deliveries_out_per_s, 80 * per_message);
  EXPECT_DOUBLE_EQ(f.writes_per_s, 20 * per_message);
  EXPECT_DOUBLE_EQ(f.player_rate.at(5), 20 * per_message);
  // Connection 8 counts its 10 messages from zero, because it was not in the first sample.
  EXPECT_DOUBLE_EQ(f.player_rate.at(8), 10 * per_message);  // fresh: not 10 - 5000
  // A connection missing from the newest sample has no rate entry.
  EXPECT_EQ(f.player_rate.count(6), 0u);                    // gone
  // 1 / per_message is the elapsed time in seconds; it must be at least 90% of the 50 ms period.
  EXPECT_GE(1 / per_message, 0.9 * 0.05);                   // the timer waits a whole period
  EXPECT_GE(f.busy_share, 0.0);
  EXPECT_LE(f.busy_share, 1.0);
  EXPECT_GT(f.resident_bytes, 0.0);
  EXPECT_GT(f.process_cpu_seconds, 0.0);
  EXPECT_GT(f.uptime_s, 0.0);
}

TEST(StatusSampler, DestroyedWhileItsTimerWaits) {
  asio::io_context io;
  int calls = 0;
  // Held in a unique_ptr so it can be destroyed while its timer is still waiting.
  auto sampler = std::make_unique<StatusSampler>(
      io,
      [&] {
        ++calls;
        return ServerSnapshot{};
      },
      kTestPeriod);
  sampler->Start();
  // Destroying the sampler cancels the pending wait, and its handler then runs during io.run_for
  // below.
  sampler.reset();
  // The cancelled wait completes now: its handler must not touch the sampler
  // nor wait again (run_for ends as soon as no work is left).
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quorvane::web
