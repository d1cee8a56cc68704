// The status page's HTTP server against a live relay on loopback: what it
// refuses (and that a refusal changes nothing), its headers, its deadlines,
// its password, and kick and ban through the API.
#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "app/command_engine.hpp"
#include "app/commands.hpp"
#include "app/relay_app.hpp"
#include "app/server_window.hpp"
#include "app/status_settings.hpp"
#include "protocol/wire.hpp"
#include "relay_fixture.hpp"
#include "support.hpp"
#include "ui/web/password.hpp"
#include "ui/web/status_page.hpp"
#include "ui/web/web_files.hpp"

namespace quorvane::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

struct HttpResult {
  int status = 0;  // 0: the connection closed (or timed out) without an answer
  http::fields headers;
  std::string body;
  template <typename Name>
  std::string Header(Name name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

// Sends each raw request on a connection of its own from `from`, all at
// once, to 127.0.0.1:port, and reads one response on each (bounded).
std::vector<HttpResult> ExchangeMany(std::uint16_t port, const std::vector<std::string>& raws,
                                     std::chrono::milliseconds timeout = 10s,
                                     const char* from = nullptr) {
  asio::io_context io;
  struct Pending {
    explicit Pending(asio::io_context& context) : socket(context) {}
    asio::ip::tcp::socket socket;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    bool done = false;
  };
  std::vector<std::unique_ptr<Pending>> pending;
  std::vector<HttpResult> results(raws.size());
  for (std::size_t i = 0; i < raws.size(); ++i) {
    auto& p = *pending.emplace_back(std::make_unique<Pending>(io));
    p.socket.open(asio::ip::tcp::v4());
    if (from != nullptr) p.socket.bind({asio::ip::make_address_v4(from), 0});
    p.socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    p.parser.body_limit(16 * 1024 * 1024);
    p.parser.skip(raws[i].starts_with("HEAD "));  // a HEAD answer has a length but no body
    asio::async_write(p.socket, asio::buffer(raws[i]), [](const error_code& ec, std::size_t) {
      // A server that closes early may reset the write; the read still tells.
      (void)ec;
    });
    http::async_read(p.socket, p.buffer, p.parser,
                     [&p, &result = results[i]](const error_code& ec, std::size_t) {
                       p.done = true;
                       if (ec) return;
                       result.status = static_cast<int>(p.parser.get().result_int());
                       for (const auto& field : p.parser.get())
                         result.headers.insert(field.name_string(), field.value());
                       result.body = p.parser.get().body();
                     });
  }
  io.run_for(timeout);
  for (const auto& p : pending) {
    if (!p->done) ADD_FAILURE() << "no answer within the time";
  }
  return results;
}

HttpResult Exchange(std::uint16_t port, const std::string& raw,
                    std::chrono::milliseconds timeout = 10s, const char* from = nullptr) {
  return ExchangeMany(port, {raw}, timeout, from).front();
}

struct Page {
  std::string host;   // Host header value
  std::string token;  // what POSTs carry
};

std::string Request(const std::string& method, const std::string& target, const std::string& host,
                    const std::string& headers = "", const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers;
  if (!body.empty() || method == "POST") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "Connection: close\r\n\r\n" + body;
}

// A relay on 127.0.0.1 with bans and a status page, as the console runs it.
class StatusPageTest : public RelayTest {
 protected:
  // Starts a status page; the test's config on top of short deadlines.
  bool StartPage(web::StatusServerConfig config,
                 std::chrono::milliseconds sample_period = StatusSettings{}.sample_period) {
    config.port = 0;
    return OnIo([this, config, sample_period] {
      auto page = std::make_unique<web::StatusPage>(*app_, config, sample_period);
      if (!page->Start()) return false;
      page_ = page.get();
      app_->AddService(std::move(page));
      return true;
    });
  }
  static web::StatusServerConfig ShortDeadlines() {
    web::StatusServerConfig config;
    config.head_timeout = 300ms;
    config.idle_timeout = 300ms;
    config.auth_delay = 200ms;
    return config;
  }
  std::uint16_t status_port() {
    return OnIo([this] { return page_->server().port(); });
  }
  std::string host() { return "127.0.0.1:" + std::to_string(status_port()); }

  nlohmann::json State() {
    const HttpResult state = Exchange(status_port(), Request("GET", "/api/state", host()));
    return nlohmann::json::parse(state.body, nullptr, false);
  }
  std::string Token() {
    const auto json = State();
    return json.is_object() && json.contains("token") ? json["token"].get<std::string>() : "";
  }
  // The connection number /api/state shows for the player in `slot` (0: none).
  std::uint64_t ConnectionOf(int slot) {
    const auto json = State();
    const auto& fields = json.at("player_fields");
    const auto column = [&](const char* name) {
      return static_cast<std::size_t>(std::find(fields.begin(), fields.end(), name) -
                                      fields.begin());
    };
    for (const auto& row : json.at("players")) {
      if (row.at(column("slot")) == slot) return row.at(column("connection")).get<std::uint64_t>();
    }
    return 0;
  }
  // What the page sends with a kick or ban.
  std::string ActionHeaders() {
    return "X-Quorvane-Token: " + Token() +
           "\r\nContent-Type: application/json; charset=utf-8\r\nOrigin: http://" + host() +
           "\r\nSec-Fetch-Site: same-origin\r\n";
  }

  // A message from a to b still arrives: the relay is unchanged.
  void ExpectRelaying(Client& a, Client& b) {
    a.Write(Message(1, 0, 22));
    EXPECT_EQ(b.Read(22), Message(1, 0, 22));
  }

  web::StatusPage* page_ = nullptr;  // owned by app_ until its shutdown
};

TEST_F(StatusPageTest, BadRequestsGetTheirRefusalAndChangeNothing) {
  ASSERT_TRUE(StartPage(ShortDeadlines()));
  Client alice(relay_port_);
  ASSERT_EQ(alice.Register("Alice"), 1);
  Client bob(relay_port_);
  ASSERT_EQ(bob.Register("Bob"), 2);
  ASSERT_EQ(alice.Read(22).size(), 22u);  // Bob's connect notice

  const std::string h = host();
  const std::string token = Token();
  ASSERT_EQ(token.size(), 64u);
  const std::string good = "X-Quorvane-Token: " + token + "\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::set<int> statuses;  // 0: closed without an answer
  };
  const Case cases[] = {
      {"unknown path", Request("GET", "/nope", h), {404}},
      {"wrong method on the state", Request("DELETE", "/api/state", h), {405}},
      {"wrong method on a file", Request("PUT", "/", h, "", "x"), {405}},
      {"GET on an operation", Request("GET", "/api/kick", h), {405}},
      {"head over 8 KiB",
       Request("GET", "/", h, "X-Big: " + std::string(9000, 'a') + "\r\n"),
       {431, 0}},
      {"body over 4 KiB", Request("POST", "/api/kick", h, good, std::string(5000, ' ')), {413}},
      {"malformed request line", "GARBAGE\r\n\r\n", {400}},
      {"events_after not a number", Request("GET", "/api/state?events_after=x", h), {400}},
      {"other Host",
       Request("GET", "/api/state", "evil.example:" + std::to_string(status_port())),
       {421}},
      {"other Host on a kick",
       Request("POST", "/api/kick", "evil.example", good, R"({"slot": 2})"),
       {421}},
      {"no token",
       Request("POST", "/api/kick", h, "Content-Type: application/json\r\n", R"({"slot": 2})"),
       {403}},
      {"wrong token",
       Request(
           "POST", "/api/kick", h,
           "X-Quorvane-Token: " + std::string(64, '0') + "\r\nContent-Type: application/json\r\n",
           R"({"slot": 2})"),
       {403}},
      {"other Origin",
       Request("POST", "/api/kick", h, good + "Origin: http://evil.example\r\n", R"({"slot": 2})"),
       {403}},
      {"cross-site fetch",
       Request("POST", "/api/kick", h, good + "Sec-Fetch-Site: cross-site\r\n", R"({"slot": 2})"),
       {403}},
      {"wrong content type",
       Request("POST", "/api/kick", h,
               "X-Quorvane-Token: " + token + "\r\nContent-Type: text/plain\r\n", R"({"slot": 2})"),
       {415}},
      {"malformed JSON", Request("POST", "/api/kick", h, good, R"({"slot": 2)"), {400}},
      {"not an object", Request("POST", "/api/kick", h, good, "[2]"), {400}},
      {"slot not a number", Request("POST", "/api/kick", h, good, R"({"slot": "2"})"), {400}},
      {"no connection", Request("POST", "/api/kick", h, good, R"({"slot": 2})"), {400}},
      {"connection not a number",
       Request("POST", "/api/ban", h, good, R"({"slot": 2, "connection": "2"})"),
       {400}},
      {"connection negative",
       Request("POST", "/api/kick", h, good, R"({"slot": 2, "connection": -2})"),
       {400}},
      {"slot a fraction", Request("POST", "/api/ban", h, good, R"({"slot": 2.5})"), {400}},
      {"minutes zero", Request("POST", "/api/ban", h, good, R"({"slot": 2, "minutes": 0})"), {400}},
      {"minutes a text",
       Request("POST", "/api/ban", h, good, R"({"slot": 2, "minutes": "5"})"),
       {400}},
      {"reason too long",
       Request("POST", "/api/ban", h, good,
               R"({"slot": 2, "reason": ")" + std::string(201, 'r') + R"("})"),
       {400}},
      {"reason with a line break",
       Request("POST", "/api/ban", h, good, R"({"slot": 2, "reason": "a\nb"})"),
       {400}},
      {"kick of an empty slot",
       Request("POST", "/api/kick", h, good, R"({"slot": 3, "connection": 3})"),
       {404}},
      {"ban of an empty slot",
       Request("POST", "/api/ban", h, good, R"({"slot": 9, "connection": 9})"),
       {404}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpResult result = Exchange(status_port(), c.request);
    EXPECT_TRUE(c.statuses.contains(result.status)) << result.status << " " << result.body;
    if (result.status != 0) {
      EXPECT_NE(result.body.find("\"error\""), std::string::npos) << result.body;
      EXPECT_NE(result.Header("Content-Security-Policy"), "");
    }
    if (result.status == 405) {
      EXPECT_NE(result.Header(http::field::allow), "");
    }
    ExpectRelaying(alice, bob);
  }
  EXPECT_TRUE(OnIo([this] { return app_->BanLines().empty(); }));
  EXPECT_TRUE(report_.WaitForPart("Status page: refused a request from 127.0.0.1 (403)"));
}

TEST_F(StatusPageTest, EveryResponseCarriesTheSecurityHeaders) {
  ASSERT_TRUE(StartPage(ShortDeadlines()));
  const std::string policy =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  std::vector<std::string> paths = {"/", "/app.js", "/api/state", "/metrics"};
  for (const auto& file : web::EmbeddedFiles()) paths.emplace_back(file.path);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const HttpResult result = Exchange(status_port(), Request("GET", path, host()));
    ASSERT_NE(result.status, 0);
    EXPECT_EQ(result.Header("Content-Security-Policy"), policy);
    EXPECT_EQ(result.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(result.Header("Referrer-Policy"), "no-referrer");
    if (path.starts_with("/api") || path == "/metrics") {
      EXPECT_EQ(result.status, 200);
      EXPECT_EQ(result.Header(http::field::cache_control), "no-store");
    }
  }
  // Every compiled-in file is served with its type, and HEAD sends its length only.
  for (const auto& file : web::EmbeddedFiles()) {
    SCOPED_TRACE(file.path);
    const HttpResult get = Exchange(status_port(), Request("GET", file.path, host()));
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, file.bytes);
    EXPECT_EQ(get.Header(http::field::content_type), web::ContentTypeFor(file.path));
  }
  const HttpResult index = Exchange(status_port(), Request("GET", "/", host()));
  EXPECT_EQ(index.body, web::FindEmbeddedFile("/index.html")->bytes);
  EXPECT_EQ(index.Header(http::field::content_type), "text/html; charset=utf-8");
  const HttpResult head = Exchange(status_port(), Request("HEAD", "/", host()));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header(http::field::content_length), std::to_string(index.body.size()));
}

TEST_F(StatusPageTest, SlowAndIdleClientsAreCutOffWhileTheRelayGoesOn) {
  ASSERT_TRUE(StartPage(ShortDeadlines()));
  Client alice(relay_port_);
  ASSERT_EQ(alice.Register("Alice"), 1);
  Client bob(relay_port_);
  ASSERT_EQ(bob.Register("Bob"), 2);
  ASSERT_EQ(alice.Read(22).size(), 22u);

  // Half a request line, then nothing.
  Client slow(status_port());
  const auto start = Clock::now();
  slow.Write(reinterpret_cast<const std::uint8_t*>("GET / HT"), 8);
  ExpectRelaying(alice, bob);
  EXPECT_TRUE(slow.WaitClosed(5s));
  EXPECT_GE(Clock::now() - start, 300ms);

  // A whole request on a kept-alive connection, then silence.
  Client idle(status_port());
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  idle.Write(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  EXPECT_FALSE(idle.ReadSome(4096).empty());
  EXPECT_TRUE(idle.WaitClosed(5s));
  ExpectRelaying(alice, bob);
  EXPECT_EQ(OnIo([this] { return page_->server().ConnectionCount(); }), 0u);
}

TEST_F(StatusPageTest, ConnectionsBeyondTheCeilingAreClosedAtOnce) {
  web::StatusServerConfig config = ShortDeadlines();
  config.head_timeout = 10s;
  ASSERT_TRUE(StartPage(config));
  std::vector<std::unique_ptr<Client>> held;
  // From addresses of their own: one address has a smaller ceiling.
  std::vector<std::string> from;
  for (std::size_t i = 0; i < config.max_connections; ++i) {
    from.push_back("127.0.1." + std::to_string(i + 1));
    held.push_back(std::make_unique<Client>(status_port(), 0, from.back().c_str()));
  }
  WaitUntil(
      [&] {
        return OnIo([this] { return page_->server().ConnectionCount(); }) == config.max_connections;
      },
      2s);
  ASSERT_EQ(OnIo([this] { return page_->server().ConnectionCount(); }), config.max_connections);
  Client extra(status_port());
  EXPECT_TRUE(extra.WaitClosed(3s));
  EXPECT_TRUE(report_.WaitForPart("connections are open; a new one was closed"));
  held.clear();
  WaitUntil([&] { return OnIo([this] { return page_->server().ConnectionCount(); }) == 0; }, 2s);
  EXPECT_EQ(Exchange(status_port(), Request("GET", "/metrics", host())).status, 200);
}

// /metrics reads the live server and the process when it is scraped: with
// a sampler that never samples again after the start, a player who has just
// joined is counted at once, and so is a refused request.
TEST_F(StatusPageTest, MetricsAreReadWhenScraped) {
  ASSERT_TRUE(StartPage(ShortDeadlines(), std::chrono::hours(1)));
  Client alice(relay_port_);
  ASSERT_EQ(alice.Register("Alice"), 1);
  ASSERT_TRUE(report_.WaitFor("Alice logged in as User 1"));  // the server's side done
  const std::string elsewhere = "evil.example:" + std::to_string(status_port());
  EXPECT_EQ(Exchange(status_port(), Request("GET", "/metrics", elsewhere)).status, 421);
  const std::string text = Exchange(status_port(), Request("GET", "/metrics", host())).body;

  const std::string_view product = kProductLine;
  const std::string version(product.substr(product.rfind(' ') + 1));
  struct Case {
    std::string series;  // name and labels
    std::string value;   // empty: any number above 0
  };
  const Case cases[] = {
      {"quorvane_build_info{version=\"" + version + "\"}", "1"},
      {"quorvane_running", "1"},
      {"quorvane_players", "1"},
      {"quorvane_capacity_players", ""},
      {"quorvane_connections{state=\"registered\"}", "1"},
      {"quorvane_registrations_total{result=\"registered\"}", "1"},
      {"quorvane_page_refusals_total{reason=\"wrong_host\"}", "1"},
      {"process_open_fds", ""},
      {"process_resident_memory_bytes", ""},
      {"process_cpu_seconds_total", ""},
  };
  for (const Case& c : cases) {
    const auto at = text.find("\n" + c.series + " ");
    ASSERT_NE(at, std::string::npos) << c.series << " missing in\n" << text;
    const auto start = at + 1 + c.series.size() + 1;
    const std::string value = text.substr(start, text.find('\n', start) - start);
    if (c.value.empty()) {
#ifdef _WIN32
      // Wine's GetProcessHandleCount answers 0; Windows counts every handle.
      if (c.series == "process_open_fds") {
        EXPECT_GE(std::stod(value), 0) << c.series;
        continue;
      }
#endif
      EXPECT_GT(std::stod(value), 0) << c.series;
    } else {
      EXPECT_EQ(value, c.value) << c.series;
    }
  }
}

TEST_F(StatusPageTest, KickAndBanThroughTheApi) {
  ASSERT_TRUE(StartPage(ShortDeadlines()));
  Client alice(relay_port_);
  ASSERT_EQ(alice.Register("Alice"), 1);
  Client bob(relay_port_);
  ASSERT_EQ(bob.Register("Bob"), 2);
  Client carol(relay_port_, 0, "127.0.0.3");  // an address of its own, to be banned
  ASSERT_EQ(carol.Register("Carol"), 3);

  const std::string headers = ActionHeaders();
  const HttpResult kick =
      Exchange(status_port(),
               Request("POST", "/api/kick", host(), headers,
                       R"({"slot": 2, "connection": )" + std::to_string(ConnectionOf(2)) + "}"));
  EXPECT_EQ(kick.status, 200) << kick.body;
  EXPECT_EQ(nlohmann::json::parse(kick.body, nullptr, false),
            (nlohmann::json{{"ok", true}, {"message", "Kicked Bob (User: 2)."}}));
  EXPECT_TRUE(bob.WaitClosed(3s));
  EXPECT_TRUE(report_.WaitFor("Bob (User: 2) kicked. (kicked by the operator)"));

  const HttpResult ban = Exchange(
      status_port(), Request("POST", "/api/ban", host(), headers,
                             R"({"slot": 3, "minutes": 30, "reason": "spamming", "connection": )" +
                                 std::to_string(ConnectionOf(3)) + "}"));
  EXPECT_EQ(ban.status, 200) << ban.body;
  EXPECT_NE(ban.body.find("Banned Carol (User: 3, 127.0.0.3) for 30 minutes: spamming."),
            std::string::npos)
      << ban.body;
  EXPECT_TRUE(carol.WaitClosed(3s));
  EXPECT_TRUE(report_.WaitForPart("Banned Carol"));
  const auto bans = OnIo([this] { return app_->BanLines(); });
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_NE(bans[0].find("spamming"), std::string::npos);
  EXPECT_TRUE(OnIo([this] { return app_->server().GetTable()->IsRegistered(1); }));
}

// Moderation is counted once per action, where the engine writes its row,
// by the surface it came from; what the engine refused is not counted.
TEST_F(StatusPageTest, ModerationActionsAreCountedBySurface) {
  ASSERT_TRUE(StartPage(ShortDeadlines(), std::chrono::hours(1)));
  Client alice(relay_port_);
  ASSERT_EQ(alice.Register("Alice"), 1);
  Client bob(relay_port_, 0, "127.0.0.3");
  ASSERT_EQ(bob.Register("Bob"), 2);
  const std::string bob_ref = R"({"slot": 2, "connection": )" + std::to_string(ConnectionOf(2));
  const std::string headers = ActionHeaders();
  struct Post {
    const char* path;
    std::string body;
    int status;
  };
  const Post posts[] = {
      {"/api/mute", bob_ref + R"(, "minutes": 5, "reason": "caps"})", 200},
      {"/api/unmute", R"({"address": "127.0.0.3"})", 200},
      {"/api/mute", R"({"slot": 2, "connection": 999999})", 409},  // someone else: refused
      {"/api/admit", bob_ref + "}", 400},                          // no lobby here: refused
  };
  for (const Post& post : posts) {
    const HttpResult answer =
        Exchange(status_port(), Request("POST", post.path, host(), headers, post.body));
    EXPECT_EQ(answer.status, post.status) << post.path << " " << answer.body;
  }
  // The console's lines run the same rows.
  const CommandEngine console(*app_, OperatorCommands());
  const auto done = OnIo([&] {
    int answered_done = 0;
    for (const char* line : {"mute 1 3", "kick 1"}) {
      console.RunLineOnRelay(Caller{Role::kOperator, nullptr, "console"}, line,
                             [&answered_done](Answer answer) {
                               answered_done += answer.outcome == Outcome::kDone ? 1 : 0;
                             });
    }
    return answered_done;
  });
  EXPECT_EQ(done, 2);

  const std::string text = Exchange(status_port(), Request("GET", "/metrics", host())).body;
  std::vector<std::string> counted;
  for (std::size_t at = text.find("\nquorvane_moderation_actions_total{"); at != std::string::npos;
       at = text.find("\nquorvane_moderation_actions_total{", at + 1)) {
    counted.push_back(text.substr(at + 1, text.find('\n', at + 1) - at - 1));
  }
  const std::vector<std::string> expected = {
      R"(quorvane_moderation_actions_total{action="mute",surface="console"} 1)",
      R"(quorvane_moderation_actions_total{action="mute",surface="page"} 1)",
      R"(quorvane_moderation_actions_total{action="unmute",surface="page"} 1)",
      R"(quorvane_moderation_actions_total{action="kick",surface="console"} 1)",
  };
  EXPECT_EQ(counted, expected) << text;
}

// Stop ends every connection: each registered player gets the shutdown
// notice and then the end of the stream, a registration in progress is
// closed, the listener is gone, and the page shows a stopped server with
// nobody on it (not players frozen on a table that no longer relays).
TEST_F(StatusPageTest, StopTellsEveryPlayerAndLeavesNoConnection) {
  ASSERT_TRUE(StartPage(ShortDeadlines()));
  Client alice(relay_port_);
  ASSERT_EQ(alice.Register("Alice"), 1);
  Client bob(relay_port_);
  ASSERT_EQ(bob.Register("Bob"), 2);
  ASSERT_EQ(alice.Read(66).size(), 66u);  // Bob's arrival
  Client halfway(relay_port_);            // connected, never registers
  ASSERT_TRUE(report_.WaitFor("Bob logged in as User 2"));

  OnIo([this] {
    app_->server().Stop();
    return 0;
  });
  const Bytes notice(wire::kShutdownNotice.begin(), wire::kShutdownNotice.end());
  for (Client* player : {&alice, &bob}) {
    Bytes rest;
    EXPECT_TRUE(player->WaitClosed(3s, &rest));
    EXPECT_EQ(rest, notice);
  }
  // A registration in progress may have had the server's opening bytes,
  // never the notice: it is closed without a word.
  Bytes rest;
  EXPECT_TRUE(halfway.WaitClosed(3s, &rest));
  EXPECT_EQ(std::search(rest.begin(), rest.end(), notice.begin(), notice.end()), rest.end());
  // The players keep their sockets open: the server closes its side anyway
  // (they drain, or the grace time ends them).
  WaitUntil([&] { return OnIo([this] { return app_->server().ConnectionCount(); }) == 0; }, 5s);
  EXPECT_EQ(OnIo([this] { return app_->server().ConnectionCount(); }), 0u);

  asio::io_context io;
  asio::ip::tcp::socket probe(io);
  error_code refused;
  probe.connect({asio::ip::make_address_v4("127.0.0.1"), relay_port_}, refused);
  EXPECT_TRUE(refused) << "nothing listens after Stop";

  // The page's figures may be a moment old: wait until they show the stop.
  nlohmann::json state;
  WaitUntil(
      [&] {
        state = State();
        return state.is_object() && state["server"]["running"] == false &&
               state["server"]["players"] == 0 && state["server"]["draining"] == 0;
      },
      5s);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["server"]["running"], false) << state.dump();
  EXPECT_EQ(state["server"]["players"], 0) << state.dump();
  EXPECT_EQ(state["server"]["registering"], 0) << state.dump();
  EXPECT_EQ(state["server"]["draining"], 0) << state.dump();
  EXPECT_TRUE(state["players"].empty()) << state.dump();
}

TEST_F(StatusPageTest, KickAndBanOfAPlayerWhoseSlotWasTakenSinceAreRefused) {
  ASSERT_TRUE(StartPage(ShortDeadlines()));
  Client alice(relay_port_);
  ASSERT_EQ(alice.Register("Alice"), 1);
  const std::string headers = ActionHeaders();
  for (const std::string path : {"/api/kick", "/api/ban"}) {
    SCOPED_TRACE(path);
    // The operator opens the dialog for the cheater in slot 2; the cheater
    // leaves and someone else, from another address, takes slot 2.
    ASSERT_TRUE(report_.WaitRows(1));  // only Alice
    std::uint64_t cheater_connection = 0;
    {
      Client cheater(relay_port_, 0, "127.0.0.3");
      ASSERT_EQ(cheater.Register("Cheater"), 2);
      cheater_connection = ConnectionOf(2);
      ASSERT_NE(cheater_connection, 0u);
    }
    ASSERT_TRUE(report_.WaitRows(1));  // the cheater's slot is free
    Client innocent(relay_port_, 0, "127.0.0.4");
    ASSERT_EQ(innocent.Register("Innocent"), 2);
    const HttpResult answer =
        Exchange(status_port(), Request("POST", path, host(), headers,
                                        R"({"slot": 2, "minutes": 30, "connection": )" +
                                            std::to_string(cheater_connection) + "}"));
    EXPECT_EQ(answer.status, 409) << answer.body;
    EXPECT_NE(answer.body.find("That player has left"), std::string::npos) << answer.body;
    EXPECT_TRUE(OnIo([this] { return app_->BanLines().empty(); }));
    ExpectRelaying(alice, innocent);
  }
}

// Basic credentials for user "op" (base64 of a few fixed inputs is enough).
std::string Basic(const std::string& password) {
  static const std::map<std::string, std::string> kEncoded = {
      {"wrong", "b3A6d3Jvbmc="}, {"open sesame", "b3A6b3BlbiBzZXNhbWU="}};
  return "Authorization: Basic " + kEncoded.at(password) + "\r\n";
}

constexpr std::uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
constexpr std::uint32_t kGuesser = 0x7F000002;   // 127.0.0.2

// A page with a password that is quick to check and a penalty that lasts
// the whole test.
web::StatusServerConfig WithPassword() {
  web::StatusServerConfig config;
  config.password_hash = web::HashPassword("open sesame", 1000);
  config.auth_delay = 60s;
  config.auth_delay_cap = 600s;
  return config;
}

TEST_F(StatusPageTest, AWrongPasswordIsAnsweredAtOnceAndItsAddressWaitsAlone) {
  ASSERT_TRUE(StartPage(WithPassword()));
  const HttpResult none = Exchange(status_port(), Request("GET", "/api/state", host()));
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.Header(http::field::www_authenticate), "Basic realm=\"quorvane\"");
  EXPECT_EQ(none.body.find("token"), std::string::npos);
  EXPECT_EQ(OnIo([&] { return page_->server().FailureCount(kLoopback); }), 0);

  // Answered within the exchange's bound although the penalty is a minute.
  const HttpResult wrong =
      Exchange(status_port(), Request("GET", "/api/state", host(), Basic("wrong")));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(OnIo([&] { return page_->server().FailureCount(kLoopback); }), 1);
  EXPECT_EQ(OnIo([&] { return page_->server().NextFailureDelay(kLoopback); }), 120s);

  // During the penalty, any password from that address, even the right one,
  // is refused at once without a check.
  for (const std::string password : {"wrong", "open sesame"}) {
    SCOPED_TRACE(password);
    const HttpResult later =
        Exchange(status_port(), Request("GET", "/api/state", host(), Basic(password)));
    EXPECT_EQ(later.status, 429);
    const std::string retry = later.Header(http::field::retry_after);
    ASSERT_FALSE(retry.empty());
    EXPECT_GE(std::stoi(retry), 1);
    EXPECT_LE(std::stoi(retry), 60);
    EXPECT_EQ(later.body.find("token"), std::string::npos);
  }
  EXPECT_EQ(OnIo([&] { return page_->server().PasswordChecksRun(); }), 1u);

  // Another address is checked at once, penalty or not.
  const HttpResult right = Exchange(
      status_port(), Request("GET", "/api/state", host(), Basic("open sesame")), 10s, "127.0.0.3");
  EXPECT_EQ(right.status, 200);
  EXPECT_NE(right.body.find("token"), std::string::npos);
  EXPECT_TRUE(report_.WaitForPart("Status page: wrong password from 127.0.0.1 (1 in a row)"));
  EXPECT_TRUE(report_.WaitForPart("Status page: refused a password check from 127.0.0.1 (429)"));
  for (const auto& event : report_.Events()) {
    EXPECT_EQ(event.find("sesame"), std::string::npos) << event;
    EXPECT_EQ(event.find("b3A6"), std::string::npos) << event;
  }
}

TEST_F(StatusPageTest, ParallelGuessesFromOneAddressGetOneCheck) {
  web::StatusServerConfig config = WithPassword();
  config.password_hash = web::HashPassword("open sesame", 20000);  // a check takes a while
  config.max_connections_per_address = config.max_connections;     // not what refuses here
  ASSERT_TRUE(StartPage(config));
  const std::vector<std::string> guesses(19, Request("GET", "/api/state", host(), Basic("wrong")));
  const auto answers = ExchangeMany(status_port(), guesses, 10s, "127.0.0.2");
  std::map<int, int> statuses;
  for (const HttpResult& answer : answers) {
    ++statuses[answer.status];
    if (answer.status == 429) {
      EXPECT_FALSE(answer.Header(http::field::retry_after).empty());
    }
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{401, 1}, {429, 18}}));
  EXPECT_EQ(OnIo([&] { return page_->server().PasswordChecksRun(); }), 1u);
  // The right one, after them, waits its turn like the rest.
  const HttpResult right = Exchange(
      status_port(), Request("GET", "/api/state", host(), Basic("open sesame")), 10s, "127.0.0.2");
  EXPECT_EQ(right.status, 429);
  EXPECT_EQ(OnIo([&] { return page_->server().PasswordChecksRun(); }), 1u);
  EXPECT_EQ(OnIo([&] { return page_->server().FailureCount(kGuesser); }), 1);
}

TEST_F(StatusPageTest, AFullCheckQueueIsAnsweredAtOnceWithoutACheck) {
  web::StatusServerConfig config = WithPassword();
  config.password_queue_limit = 0;  // every check finds the queue full
  ASSERT_TRUE(StartPage(config));
  const HttpResult answer =
      Exchange(status_port(), Request("GET", "/api/state", host(), Basic("open sesame")));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.Header(http::field::retry_after), "1");
  EXPECT_EQ(OnIo([&] { return page_->server().PasswordChecksRun(); }), 0u);
  EXPECT_EQ(OnIo([&] { return page_->server().FailureCount(kLoopback); }), 0);
  EXPECT_TRUE(report_.WaitForPart("checks are waiting already"));
}

TEST_F(StatusPageTest, TheRememberedPasswordIsAnsweredWhileOthersWaitForTheRestingWorker) {
  web::StatusServerConfig config = WithPassword();
  config.password_hash = web::HashPassword("open sesame", 20000);
  config.password_queue_limit = 2;
  config.password_cpu_share = 0.001;  // after a derivation the worker rests 999 times as long
  ASSERT_TRUE(StartPage(config));
  const auto port = status_port();
  const std::string login = Request("GET", "/api/state", host(), Basic("open sesame"));
  const auto checks_run = [this] {
    return OnIo([&] { return page_->server().PasswordChecksRun(); });
  };
  // The operator's first request derives the key; then the worker rests.
  EXPECT_EQ(Exchange(port, login).status, 200);
  ASSERT_EQ(checks_run(), 1u);

  // Wrong guesses from two other addresses fill the queue and wait there.
  const std::string guess = Request("GET", "/api/state", host(), Basic("wrong"));
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> waiting;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    auto& socket = waiting.emplace_back(io);
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address_v4(from), 0});
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    asio::write(socket, asio::buffer(guess));
  }
  WaitUntil([&] { return checks_run() >= 3; }, 5s);
  ASSERT_EQ(checks_run(), 3u);
  // A third address finds the queue full: the worker has not taken the next one.
  EXPECT_EQ(Exchange(port, guess, 10s, "127.0.0.4").status, 503);

  // The operator's remembered password is answered at once, without a check.
  const HttpResult again = Exchange(port, login);
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("token"), std::string::npos);
  EXPECT_EQ(checks_run(), 3u);
  for (auto& socket : waiting) EXPECT_EQ(socket.available(), 0u);  // still waiting
}

TEST_F(StatusPageTest, OneAddressFloodingWrongPasswordsLeavesTheOperatorServed) {
  ASSERT_TRUE(StartPage(WithPassword()));
  const auto port = status_port();
  const std::string guess = Request("GET", "/api/state", host(), Basic("wrong"));
  const std::string login = Request("GET", "/api/state", host(), Basic("open sesame"));
  int served = 0;
  for (int round = 0; round < 10; ++round) {
    // Twenty wrong guesses, each on a new connection closed at once.
    for (int i = 0; i < 20; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket socket(io);
      socket.open(asio::ip::tcp::v4());
      socket.bind({asio::ip::make_address_v4("127.0.0.2"), 0});
      socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
      error_code ignored;
      asio::write(socket, asio::buffer(guess), ignored);
    }
    const HttpResult answer = Exchange(port, login, 5s, "127.0.0.3");
    if (answer.status != 200) break;
    ++served;
  }
  EXPECT_EQ(served, 10);
  EXPECT_TRUE(report_.WaitForPart("Status page: wrong password from 127.0.0.2"));
}

TEST_F(StatusPageTest, SlowConnectionsFromOneAddressLeaveThePageToOthers) {
  web::StatusServerConfig config = ShortDeadlines();
  config.head_timeout = 10s;
  ASSERT_TRUE(StartPage(config));
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 40; ++i)
    slow.push_back(std::make_unique<Client>(status_port(), 0, "127.0.0.2"));
  EXPECT_TRUE(report_.WaitForPart("8 connections are open from 127.0.0.2"));
  const HttpResult other =
      Exchange(status_port(), Request("GET", "/metrics", host()), 5s, "127.0.0.3");
  EXPECT_EQ(other.status, 200);
  // All forty were accepted before the other address: eight are held.
  EXPECT_EQ(OnIo([this] { return page_->server().ConnectionCount(kGuesser); }), 8u);
}

TEST_F(StatusPageTest, RefusesToStartWhereItCannot) {
  // Reachable from other computers without a password.
  web::StatusServerConfig open = ShortDeadlines();
  open.address = "0.0.0.0";
  EXPECT_FALSE(StartPage(open));
  EXPECT_TRUE(report_.WaitForPart("Status page not started: it would listen on 0.0.0.0"));
  EXPECT_TRUE(report_.WaitForPart("--hash-password"));
  // A port in use: one line, the relay keeps running.
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::uint16_t port = taken.local_endpoint().port();
  const bool started = OnIo([this, port] {
    web::StatusServerConfig config;
    config.port = port;
    web::StatusPage page(*app_, config);
    return page.Start();
  });
  EXPECT_FALSE(started);
  EXPECT_TRUE(report_.WaitForPart("Status page not started: cannot listen on 127.0.0.1:"));
  Client alice(relay_port_);
  EXPECT_EQ(alice.Register("Alice"), 1);
}

TEST(StatusSettings, SectionKeysOverrideDefaultsWhenValid) {
  const std::string path = ::testing::TempDir() + "quorvane_status_settings.ini";
  struct Case {
    const char* text;
    StatusSettings expected;
  };
  const Case cases[] = {
      {"", {}},
      {"[Status]\nENABLED=0\nADDRESS=0.0.0.0\nPORT=0\nPASSWORD_HASH=abc\n",
       {false, "0.0.0.0", 0, "abc"}},
      // Not readable: the defaults, except an address, kept so the page refuses.
      {"[Status]\nENABLED=yes\nADDRESS=example.org\nPORT=70000\n", {true, "example.org", 1501, ""}},
      {"[Limits]\nPORT=5\n[status]\nport = 2000\n", {true, "127.0.0.1", 2000, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    std::vector<std::string> notes;
    const StatusSettings got = ReadStatusSettings(path, notes);
    EXPECT_EQ(got.enabled, c.expected.enabled);
    EXPECT_EQ(got.address, c.expected.address);
    EXPECT_EQ(got.port, c.expected.port);
    EXPECT_EQ(got.password_hash, c.expected.password_hash);
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace quorvane::test
