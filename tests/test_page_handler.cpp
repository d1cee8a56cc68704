// The status page's request side without sockets: raw bytes through the
// RequestReader into the RequestHandler, with a scripted Gatekeeper and
// routes that record what reached them.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/web/page_handler.hpp"
#include "ui/web/refusal_log.hpp"
#include "ui/web/request_reader.hpp"
#include "ui/web/web_files.hpp"

namespace quorvane::test {
namespace {

using web::CheckResult;
using web::HttpRequest;
using web::HttpResponse;
using web::RequestReader;
using Result = RequestReader::Result;

constexpr std::uint32_t kClient = 0x0A000005;  // 10.0.0.5
constexpr const char* kToken = "t0ken";
constexpr const char* kHost = "127.0.0.1:1501";

// A Gatekeeper whose answers the test sets, counting what it was told.
class ScriptedGate final : public web::Gatekeeper {
 public:
  bool PasswordSet() const override { return password_set; }
  Penalty PenaltyOf(std::uint32_t) const override { return penalty; }
  bool Checking(std::uint32_t) const override { return checking; }
  bool Remembers(std::string_view password) const override { return password == remembered; }
  void Remember(std::string_view password) override { remembered = password; }
  int CountFailure(std::uint32_t) override { return ++failures; }
  void Forgive(std::uint32_t) override {
    failures = 0;
    ++forgiven;
  }

  bool password_set = false;
  Penalty penalty;
  bool checking = false;
  std::string remembered;
  int failures = 0;
  int forgiven = 0;
};

// The handler with its gate, log and recording routes.
class PageHandlerTest : public ::testing::Test {
 protected:
  PageHandlerTest() : log_([this](std::string line) { lines_.push_back(std::move(line)); }) {}

  web::RequestHandler& Handler(bool loopback = true) {
    web::HandlerSettings settings;
    settings.port = 1501;
    settings.loopback = loopback;
    settings.token = kToken;
    settings.password_queue_limit = 8;
    web::StatusRoutes routes;
    routes.state = [this](const web::StateMarks& marks) {
      calls_.push_back("state " + std::to_string(marks.events_after) + " " +
                       std::to_string(marks.traffic_after) + " " +
                       std::to_string(marks.chat_after));
      return std::string("{}");
    };
    routes.metrics = [this] {
      calls_.push_back("metrics");
      return std::string("up 1\n");
    };
    // A player route answers as the engine does for a slot that holds
    // someone else (3) or nobody (5); done answers `done`.
    const auto on_player = [this](std::string name, std::string done) {
      return [this, name, done](std::uint32_t, int slot, std::uint64_t connection) {
        calls_.push_back(name + " " + std::to_string(slot) + " " + std::to_string(connection));
        return slot == 3   ? web::ApiAnswer{409, "Slot 3 holds someone else."}
               : slot == 5 ? web::ApiAnswer{404, "No user in slot 5."}
                           : web::ApiAnswer{200, done};
      };
    };
    const auto penalty = [this](std::string name, std::string done) {
      return [this, name, done](std::uint32_t, int slot, std::uint64_t connection,
                                std::optional<long long> minutes, const std::string& reason) {
        calls_.push_back(name + " " + std::to_string(slot) + " " + std::to_string(connection) +
                         " " + (minutes ? std::to_string(*minutes) : "-") + " " + reason);
        return web::ApiAnswer{200, done};
      };
    };
    routes.kick = on_player("kick", "Kicked.");
    routes.ban = penalty("ban", "Banned.");
    routes.admit = on_player("admit", "Admitted.");
    routes.mute = penalty("mute", "Muted.");
    routes.say = [this](std::uint32_t, const std::string& text) {
      calls_.push_back("say " + text);
      return web::ApiAnswer{200, "Said."};
    };
    routes.tell = [this](std::uint32_t, int slot, std::uint64_t connection,
                         const std::string& text) {
      calls_.push_back("tell " + std::to_string(slot) + " " + std::to_string(connection) + " " +
                       text);
      return web::ApiAnswer{404, "Gone."};
    };
    routes.unban = [this](std::uint32_t, const std::string& range) {
      calls_.push_back("unban " + range);
      return web::ApiAnswer{200, "Lifted."};
    };
    routes.unmute = [this](std::uint32_t, const std::string& range) {
      calls_.push_back("unmute " + range);
      return web::ApiAnswer{200, "Unmuted."};
    };
    routes.new_code = [this](std::uint32_t) {
      calls_.push_back("joincode new");
      return web::ApiAnswer{200, "New join code: K7PQ2XMA"};
    };
    routes.messages = [this] {
      calls_.push_back("messages");
      return std::string(R"({"welcome":"Hi"})");
    };
    routes.set_messages = [this](std::uint32_t, const web::MessagesEdit& edit) {
      calls_.push_back("set" + (edit.welcome ? " welcome=" + *edit.welcome : "") +
                       (edit.announce ? " announce=" + *edit.announce : "") +
                       (edit.minutes ? " minutes=" + std::to_string(*edit.minutes) : ""));
      return web::ApiAnswer{200, "Set."};
    };
    routes.preview = [this](const std::string& welcome, const std::string& announce) {
      calls_.push_back("preview " + welcome + "/" + announce);
      return std::string(R"({"welcome":[]})");
    };
    handler_.emplace(std::move(settings), std::move(routes), gate_, log_);
    return *handler_;
  }

  // Parses raw (which must hold one whole request).
  static HttpRequest Parse(const std::string& raw) {
    RequestReader reader;
    std::size_t used = 0;
    EXPECT_EQ(reader.Feed(raw, used), Result::good) << raw;
    return reader.Release();
  }

  ScriptedGate gate_;
  std::vector<std::string> lines_;  // the log
  web::RefusalLog log_;
  std::vector<std::string> calls_;  // what reached the routes
  std::optional<web::RequestHandler> handler_;
};

std::string Raw(const std::string& method, const std::string& target,
                const std::string& headers = "", const std::string& body = "",
                const std::string& host = kHost) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers;
  if (!body.empty() || method == "POST") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

const std::string kPostHeaders = std::string("X-Quorvane-Token: ") + kToken +
                                 "\r\nContent-Type: application/json; charset=utf-8\r\n";

std::string Header(const HttpResponse& response, std::string_view name) {
  const auto it = response.find(name);
  return it == response.end() ? std::string("(none)") : std::string(it->value());
}

TEST_F(PageHandlerTest, AnswersEachRequestAsTheTableSays) {
  const std::string kick = R"({"slot": 2, "connection": 7})";
  struct Case {
    const char* what;
    std::string raw;
    unsigned status;
    std::string call;                            // what reached a route ("": nothing)
    std::map<std::string, std::string> headers;  // expected values; "(none)": absent
    std::string body_part;                       // the body holds this
  };
  const Case cases[] = {
      {"the page",
       Raw("GET", "/"),
       200,
       "",
       {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "(none)"}},
       "<"},
      {"localhost by name", Raw("GET", "/", "", "", "localhost:1501"), 200, "", {}, ""},
      {"state with both marks",
       Raw("GET", "/api/state?traffic_after=9&events_after=4"),
       200,
       "state 4 9 0",
       {{"Cache-Control", "no-store"}, {"Content-Type", "application/json"}},
       "{}"},
      {"state, unknown keys ignored",
       Raw("GET", "/api/state?x=1&&events_after=12"),
       200,
       "state 12 0 0",
       {},
       ""},
      {"state mark not a number",
       Raw("GET", "/api/state?events_after=1e3"),
       400,
       "",
       {},
       "Events_after is not a number."},
      {"state mark of 19 digits",
       Raw("GET", "/api/state?traffic_after=1234567890123456789"),
       400,
       "",
       {},
       "Traffic_after is not a number."},
      {"state mark empty", Raw("GET", "/api/state?events_after="), 400, "", {}, ""},
      {"metrics",
       Raw("GET", "/metrics"),
       200,
       "metrics",
       {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"},
        {"Cache-Control", "no-store"}},
       "up 1"},
      {"HEAD sends the length only",
       Raw("HEAD", "/metrics"),
       200,
       "metrics",
       {{"Content-Length", "5"}},
       ""},
      {"unknown path", Raw("GET", "/favicon.ico"), 404, "", {}, "No such page."},
      {"DELETE on the state", Raw("DELETE", "/api/state"), 405, "", {{"Allow", "GET, HEAD"}}, ""},
      {"PUT on a file", Raw("PUT", "/", "", "x"), 405, "", {{"Allow", "GET, HEAD"}}, ""},
      {"GET on a kick", Raw("GET", "/api/kick"), 405, "", {{"Allow", "POST"}}, ""},
      {"other Host", Raw("GET", "/", "", "", "evil.example:1501"), 421, "", {}, "Host 'evil"},
      {"other port", Raw("GET", "/", "", "", "127.0.0.1:80"), 421, "", {}, ""},
      {"kick",
       Raw("POST", "/api/kick", kPostHeaders, kick),
       200,
       "kick 2 7",
       {{"Cache-Control", "no-store"}},
       R"({"message":"Kicked.","ok":true})"},
      {"kick the route refuses",
       Raw("POST", "/api/kick", kPostHeaders, R"({"slot": 3, "connection": 1})"),
       409,
       "kick 3 1",
       {},
       R"({"error":"Slot 3 holds someone else."})"},
      {"ban for a time",
       Raw("POST", "/api/ban", kPostHeaders,
           R"({"slot": 1, "connection": 2, "minutes": 60, "reason": "spam"})"),
       200,
       "ban 1 2 60 spam",
       {},
       "Banned."},
      {"ban until lifted",
       Raw("POST", "/api/ban", kPostHeaders, R"({"slot": 1, "connection": 2, "minutes": null})"),
       200,
       "ban 1 2 - ",
       {},
       ""},
      {"no token",
       Raw("POST", "/api/kick", "Content-Type: application/json\r\n", kick),
       403,
       "",
       {},
       "Missing or wrong token."},
      {"wrong token",
       Raw("POST", "/api/kick", "X-Quorvane-Token: t0keN\r\nContent-Type: application/json\r\n",
           kick),
       403,
       "",
       {},
       ""},
      {"cross-site",
       Raw("POST", "/api/kick", kPostHeaders + "Sec-Fetch-Site: Cross-Site\r\n", kick),
       403,
       "",
       {},
       "another site"},
      {"other Origin",
       Raw("POST", "/api/kick", kPostHeaders + "Origin: http://evil.example\r\n", kick),
       403,
       "",
       {},
       "Origin 'http://evil.example'"},
      {"own Origin",
       Raw("POST", "/api/kick", kPostHeaders + "Origin: http://" + std::string(kHost) + "\r\n",
           kick),
       200,
       "kick 2 7",
       {},
       ""},
      {"text body",
       Raw("POST", "/api/kick",
           std::string("X-Quorvane-Token: ") + kToken + "\r\nContent-Type: text/plain\r\n", kick),
       415,
       "",
       {},
       ""},
      {"malformed JSON", Raw("POST", "/api/kick", kPostHeaders, R"({"slot": 2)"), 400, "", {}, ""},
      {"JSON not an object", Raw("POST", "/api/kick", kPostHeaders, "[2]"), 400, "", {}, ""},
      {"slot over 65535",
       Raw("POST", "/api/kick", kPostHeaders, R"({"slot": 65536, "connection": 1})"),
       400,
       "",
       {},
       "Slot must"},
      {"slot negative",
       Raw("POST", "/api/kick", kPostHeaders, R"({"slot": -1, "connection": 1})"),
       400,
       "",
       {},
       ""},
      {"connection missing",
       Raw("POST", "/api/kick", kPostHeaders, R"({"slot": 2})"),
       400,
       "",
       {},
       "Connection must"},
      {"minutes zero",
       Raw("POST", "/api/ban", kPostHeaders, R"({"slot": 2, "connection": 1, "minutes": 0})"),
       400,
       "",
       {},
       "Minutes must"},
      {"minutes over ten years",
       Raw("POST", "/api/ban", kPostHeaders, R"({"slot": 2, "connection": 1, "minutes": 5256001})"),
       400,
       "",
       {},
       ""},
      {"reason of 201 bytes",
       Raw("POST", "/api/ban", kPostHeaders,
           R"({"slot": 2, "connection": 1, "reason": ")" + std::string(201, 'r') + R"("})"),
       400,
       "",
       {},
       "at most 200 bytes"},
      {"reason with DEL",
       Raw("POST", "/api/ban", kPostHeaders,
           R"({"slot": 2, "connection": 1, "reason": "a\u007fb"})"),
       400,
       "",
       {},
       "control characters"},
      {"state asks for newer chat lines",
       Raw("GET", "/api/state?chat_after=31"),
       200,
       "state 0 0 31",
       {},
       ""},
      {"say",
       Raw("POST", "/api/say", kPostHeaders, R"({"text": "Restart at 8 ä"})"),
       200,
       "say Restart at 8 \xC3\xA4",
       {},
       R"({"message":"Said.","ok":true})"},
      {"say without text",
       Raw("POST", "/api/say", kPostHeaders, R"({"text": ""})"),
       400,
       "",
       {},
       "Text must be a text of 1 to 400 bytes."},
      {"say of 401 bytes",
       Raw("POST", "/api/say", kPostHeaders, R"({"text": ")" + std::string(401, 't') + R"("})"),
       400,
       "",
       {},
       ""},
      {"say with a line break",
       Raw("POST", "/api/say", kPostHeaders, R"({"text": "a\nb"})"),
       400,
       "",
       {},
       "control characters"},
      {"tell",
       Raw("POST", "/api/tell", kPostHeaders, R"({"slot": 4, "connection": 9, "text": "hi"})"),
       404,
       "tell 4 9 hi",
       {},
       R"({"error":"Gone."})"},
      {"tell without a connection",
       Raw("POST", "/api/tell", kPostHeaders, R"({"slot": 4, "text": "hi"})"),
       400,
       "",
       {},
       "Connection must"},
      {"tell without text",
       Raw("POST", "/api/tell", kPostHeaders, R"({"slot": 4, "connection": 9})"),
       400,
       "",
       {},
       "Text must"},
      {"unban",
       Raw("POST", "/api/unban", kPostHeaders, R"({"address": "198.51.100.0/24"})"),
       200,
       "unban 198.51.100.0/24",
       {},
       "Lifted."},
      {"unban of a number",
       Raw("POST", "/api/unban", kPostHeaders, R"({"address": 7})"),
       400,
       "",
       {},
       "Address must"},
      {"unban without a token",
       Raw("POST", "/api/unban", "Content-Type: application/json\r\n",
           R"({"address": "198.51.100.7"})"),
       403,
       "",
       {},
       ""},
      {"GET on a say", Raw("GET", "/api/say"), 405, "", {{"Allow", "POST"}}, ""},
      {"messages in force",
       Raw("GET", "/api/messages"),
       200,
       "messages",
       {{"Cache-Control", "no-store"}},
       R"({"welcome":"Hi"})"},
      {"set the welcome",
       Raw("POST", "/api/messages", kPostHeaders, R"({"welcome": "Hi {name}"})"),
       200,
       "set welcome=Hi {name}",
       {},
       "Set."},
      {"clear the announcements and set minutes",
       Raw("POST", "/api/messages", kPostHeaders, R"({"announce": "", "minutes": 0})"),
       200,
       "set announce= minutes=0",
       {},
       ""},
      {"a welcome too long for the settings file",
       Raw("POST", "/api/messages", kPostHeaders,
           R"({"welcome": ")" + std::string(401, 'w') + R"("})"),
       400,
       "",
       {},
       "Welcome must be a text of at most 400 bytes."},
      {"announcements with a line break",
       Raw("POST", "/api/messages", kPostHeaders, R"({"announce": "a\nb"})"),
       400,
       "",
       {},
       "control characters"},
      {"minutes not a whole number",
       Raw("POST", "/api/messages", kPostHeaders, R"({"minutes": "5"})"),
       400,
       "",
       {},
       "Minutes must be a whole number."},
      {"nothing to set",
       Raw("POST", "/api/messages", kPostHeaders, R"({"welcome2": "x"})"),
       400,
       "",
       {},
       "gives none of"},
      {"messages without a token",
       Raw("POST", "/api/messages", "Content-Type: application/json\r\n", R"({"welcome": "x"})"),
       403,
       "",
       {},
       ""},
      {"DELETE on messages",
       Raw("DELETE", "/api/messages"),
       405,
       "",
       {{"Allow", "GET, HEAD, POST"}},
       ""},
      {"preview",
       Raw("POST", "/api/preview", kPostHeaders, R"({"welcome": "Hi ☃"})"),
       200,
       "preview Hi \xE2\x98\x83/",
       {{"Content-Type", "application/json"}},
       R"({"welcome":[]})"},
      {"preview of too much",
       Raw("POST", "/api/preview", kPostHeaders,
           R"({"announce": ")" + std::string(1001, 'a') + R"("})"),
       400,
       "",
       {},
       "at most 1000 bytes"},
      {"GET on a preview", Raw("GET", "/api/preview"), 405, "", {{"Allow", "POST"}}, ""},
      // The moderation panel: the same checks as kick, ban and unban.
      {"admit",
       Raw("POST", "/api/admit", kPostHeaders, kick),
       200,
       "admit 2 7",
       {},
       R"({"message":"Admitted.","ok":true})"},
      {"admit of nobody",
       Raw("POST", "/api/admit", kPostHeaders, R"({"slot": 5, "connection": 1})"),
       404,
       "admit 5 1",
       {},
       R"({"error":"No user in slot 5."})"},
      {"admit without a connection",
       Raw("POST", "/api/admit", kPostHeaders, R"({"slot": 2})"),
       400,
       "",
       {},
       "Connection must"},
      {"GET on an admit", Raw("GET", "/api/admit"), 405, "", {{"Allow", "POST"}}, ""},
      {"admit without a token",
       Raw("POST", "/api/admit", "Content-Type: application/json\r\n", kick),
       403,
       "",
       {},
       ""},
      {"mute for a time",
       Raw("POST", "/api/mute", kPostHeaders,
           R"({"slot": 1, "connection": 2, "minutes": 15, "reason": "caps"})"),
       200,
       "mute 1 2 15 caps",
       {},
       "Muted."},
      {"mute until lifted",
       Raw("POST", "/api/mute", kPostHeaders, R"({"slot": 1, "connection": 2})"),
       200,
       "mute 1 2 - ",
       {},
       ""},
      {"mute of zero minutes",
       Raw("POST", "/api/mute", kPostHeaders, R"({"slot": 1, "connection": 2, "minutes": 0})"),
       400,
       "",
       {},
       "Minutes must"},
      {"mute without a slot",
       Raw("POST", "/api/mute", kPostHeaders, R"({"connection": 2})"),
       400,
       "",
       {},
       "Slot must"},
      {"mute with a reason of 201 bytes",
       Raw("POST", "/api/mute", kPostHeaders,
           R"({"slot": 2, "connection": 1, "reason": ")" + std::string(201, 'r') + R"("})"),
       400,
       "",
       {},
       "at most 200 bytes"},
      {"PUT on a mute", Raw("PUT", "/api/mute", "", "x"), 405, "", {{"Allow", "POST"}}, ""},
      {"unmute",
       Raw("POST", "/api/unmute", kPostHeaders, R"({"address": "127.0.0.3"})"),
       200,
       "unmute 127.0.0.3",
       {},
       "Unmuted."},
      {"unmute without an address",
       Raw("POST", "/api/unmute", kPostHeaders, "{}"),
       400,
       "",
       {},
       "Address must"},
      {"a new join code",
       Raw("POST", "/api/joincode", kPostHeaders, "{}"),
       200,
       "joincode new",
       {},
       "New join code: K7PQ2XMA"},
      {"a new join code without a body",
       Raw("POST", "/api/joincode", kPostHeaders, ""),
       400,
       "",
       {},
       "not a JSON object"},
      {"GET on the join code", Raw("GET", "/api/joincode"), 405, "", {{"Allow", "POST"}}, ""},
  };
  web::RequestHandler& handler = Handler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls_.clear();
    const auto outcome = handler.Handle(Parse(c.raw), kClient);
    ASSERT_TRUE(outcome.response.has_value());
    const HttpResponse& response = *outcome.response;
    EXPECT_EQ(response.result_int(), c.status) << response.body();
    EXPECT_EQ(calls_, c.call.empty() ? std::vector<std::string>{} : std::vector{c.call});
    EXPECT_EQ(Header(response, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(Header(response, "Referrer-Policy"), "no-referrer");
    EXPECT_NE(Header(response, "Content-Security-Policy").find("default-src 'none'"),
              std::string::npos);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(Header(response, name), value) << name;
    EXPECT_NE(response.body().find(c.body_part), std::string::npos) << response.body();
    if (c.status >= 400) {
      EXPECT_NE(response.body().find("\"error\""), std::string::npos);
    }
  }
  EXPECT_EQ(gate_.failures, 0);
}

TEST_F(PageHandlerTest, AnyHostIsServedAwayFromLoopback) {
  web::RequestHandler& handler = Handler(/*loopback=*/false);
  const auto outcome = handler.Handle(Parse(Raw("GET", "/", "", "", "status.example")), kClient);
  ASSERT_TRUE(outcome.response.has_value());
  EXPECT_EQ(outcome.response->result_int(), 200u);
}

TEST_F(PageHandlerTest, RefusalsAreLoggedOncePerKindAndPeriod) {
  web::RequestHandler& handler = Handler();
  for (int i = 0; i < 3; ++i) handler.Handle(Parse(Raw("GET", "/api/kick")), kClient);
  handler.Handle(Parse(Raw("GET", "/", "", "", "evil\xff.example")), kClient);
  handler.Handle(Parse(Raw("GET", "/nowhere")), kClient);  // 404s are not logged
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0],
            "Status page: refused a request from 10.0.0.5 (405): method GET on /api/kick.");
  // Client bytes reach the log escaped.
  EXPECT_EQ(lines_[1].find('\xff'), std::string::npos) << lines_[1];
  EXPECT_NE(lines_[1].find("(421)"), std::string::npos) << lines_[1];
}

// Authorization: Basic base64("user:open sesame") and a malformed one.
constexpr const char* kGoodAuth = "Authorization: Basic dXNlcjpvcGVuIHNlc2FtZQ==\r\n";
constexpr const char* kBadAuth = "Authorization: Basic !!!\r\n";

TEST_F(PageHandlerTest, PasswordStepsFollowTheGate) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    const char* auth;
    web::Gatekeeper::Penalty penalty;
    bool checking;
    std::string remembered;
    unsigned status;          // 0: a derivation is asked for
    std::string retry_after;  // "(none)": absent
    int failures;             // counted after
  };
  const Case cases[] = {
      {"no Authorization", "", {}, false, "", 401, "(none)", 0},
      {"malformed Authorization", kBadAuth, {}, false, "", 401, "(none)", 1},
      {"remembered password", kGoodAuth, {}, false, "open sesame", 200, "(none)", 0},
      {"new password", kGoodAuth, {}, false, "", 0, "(none)", 0},
      {"in the penalty time", kGoodAuth, {3, 1500ms}, false, "open sesame", 429, "2", 0},
      {"a check running", kGoodAuth, {}, true, "open sesame", 429, "1", 0},
      {"malformed while a check runs", kBadAuth, {}, true, "", 429, "1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gate_ = ScriptedGate();
    gate_.password_set = true;
    gate_.penalty = c.penalty;
    gate_.checking = c.checking;
    gate_.remembered = c.remembered;
    const auto outcome = Handler().Handle(Parse(Raw("GET", "/api/state", c.auth)), kClient);
    EXPECT_EQ(gate_.failures, c.failures);
    if (c.status == 0) {
      EXPECT_FALSE(outcome.response.has_value());
      EXPECT_EQ(outcome.password, "open sesame");
      continue;
    }
    ASSERT_TRUE(outcome.response.has_value());
    EXPECT_EQ(outcome.response->result_int(), c.status);
    EXPECT_EQ(Header(*outcome.response, "Retry-After"), c.retry_after);
    EXPECT_EQ(calls_.size(), c.status == 200 ? 1u : 0u);
    if (c.status == 401) {
      EXPECT_EQ(Header(*outcome.response, "WWW-Authenticate"), "Basic realm=\"quorvane\"");
    }
    if (c.status == 429) {
      EXPECT_FALSE(outcome.response->keep_alive());
    }
    calls_.clear();
  }
}

TEST_F(PageHandlerTest, CheckedAnswersEachDerivationResult) {
  struct Case {
    CheckResult result;
    unsigned status;
    bool remembered;  // the password is remembered and the address forgiven
    int failures;
  };
  const Case cases[] = {
      {CheckResult::match, 200, true, 0},
      {CheckResult::mismatch, 401, false, 1},
      {CheckResult::queue_full, 503, false, 0},
      {CheckResult::unfinished, 503, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.result));
    gate_ = ScriptedGate();
    gate_.password_set = true;
    const HttpRequest request = Parse(Raw("GET", "/metrics", kGoodAuth));
    const HttpResponse response = Handler().Checked(request, kClient, "open sesame", c.result);
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(gate_.remembered == "open sesame", c.remembered);
    EXPECT_EQ(gate_.forgiven, c.remembered ? 1 : 0);
    EXPECT_EQ(gate_.failures, c.failures);
    if (c.status == 503) {
      EXPECT_EQ(Header(response, "Retry-After"), "1");
      EXPECT_FALSE(response.keep_alive());
    }
  }
}

TEST(RequestReader, ReadsWithinTheLimitsAndNamesEachRefusal) {
  using Status = web::HttpStatus;
  struct Case {
    const char* what;
    std::string raw;
    Result result;
    Status refusal;  // when bad
  };
  const std::string head = "POST /api/kick HTTP/1.1\r\nHost: h\r\n";
  const Case cases[] = {
      {"a GET", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", Result::good, {}},
      {"a body", head + "Content-Length: 2\r\n\r\n{}", Result::good, {}},
      {"a chunked body",
       head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       Result::good,
       {}},
      {"half a head", "GET / HTTP/1.1\r\nHost:", Result::indeterminate, {}},
      {"half a body", head + "Content-Length: 9\r\n\r\n{}", Result::indeterminate, {}},
      {"a head over 8 KiB", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       Result::bad, Status::request_header_fields_too_large},
      {"an endless head", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a'), Result::bad,
       Status::request_header_fields_too_large},
      {"a Content-Length over 4 KiB", head + "Content-Length: 4097\r\n\r\n", Result::bad,
       Status::payload_too_large},
      {"chunks over 4 KiB",
       head + "Transfer-Encoding: chunked\r\n\r\n1001\r\n" + std::string(4097, 'x') +
           "\r\n0\r\n\r\n",
       Result::bad, Status::payload_too_large},
      {"a malformed request line", "GARBAGE\r\n\r\n", Result::bad, Status::bad_request},
      {"a malformed chunk", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", Result::bad,
       Status::bad_request},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Whole, and one byte at a time as a slow client sends it: the same verdict.
    for (const bool bytewise : {false, true}) {
      RequestReader reader;
      std::string held;
      Result result = Result::indeterminate;
      for (std::size_t i = 0; i < c.raw.size() && result == Result::indeterminate;) {
        const std::size_t n = bytewise ? 1 : c.raw.size();
        held += c.raw.substr(i, n);
        i += n;
        std::size_t used = 0;
        result = reader.Feed(held, used);
        held.erase(0, used);
      }
      EXPECT_EQ(result, c.result) << "bytewise " << bytewise;
      if (result == Result::bad) {
        EXPECT_EQ(reader.refusal(), c.refusal);
        EXPECT_FALSE(reader.why().empty());
      }
    }
  }
}

TEST(RequestReader, LeavesThePipelinedNextRequestUnread) {
  const std::string first = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string second = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
  RequestReader reader;
  std::size_t used = 0;
  ASSERT_EQ(reader.Feed(first + second, used), Result::good);
  EXPECT_EQ(used, first.size());
  EXPECT_EQ(reader.Release().target(), "/a");
}

}  // namespace
}  // namespace quorvane::test
