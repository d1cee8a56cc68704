#include "ui/web/status_page.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/access.hpp"
#include "app/commands.hpp"
#include "app/mutes.hpp"
#include "app/player_messages.hpp"
#include "app/server_window.hpp"
#include "platform/process_stats.hpp"
#include "server/ban_list.hpp"
#include "server/ipv4_text.hpp"

namespace quorvane::web {
namespace {

// The version in the product line ("... Version 0.1a": its last word), so
// that the metrics and --version say the same.
std::string ProgramVersion() {
  const std::string_view line = kProductLine;
  return std::string(line.substr(line.rfind(' ') + 1));
}

using Json = nlohmann::json;

Json PiecesJson(const std::vector<PreviewPiece>& pieces) {
  Json list = Json::array();
  for (const PreviewPiece& piece : pieces) {
    list.push_back({{"text", piece.text}, {"unmappable", piece.unmappable}});
  }
  return list;
}

}  // namespace

std::string PreviewJson(const MessagePreview& preview) {
  Json announcements = Json::array();
  for (const auto& line : preview.announcements) announcements.push_back(PiecesJson(line));
  return Json{{"welcome", PiecesJson(preview.welcome)}, {"announce", announcements}}.dump(
      -1, ' ', false, Json::error_handler_t::replace);
}

StatusPage::StatusPage(RelayApp& app, StatusServerConfig config,
                       std::chrono::milliseconds sample_period)
    : app_(app),
      sampler_(
          app.io(), [&app] { return app.server().Snapshot(); }, sample_period),
      commands_(app, OperatorCommands()),
      server_(app.io(), std::move(config), Routes(),
              [&app](std::string line) { app.Report(std::move(line)); }) {}

bool StatusPage::Start() {
  if (!server_.Start()) return false;
  sampler_.Start();
  return true;
}

void StatusPage::Stop(std::function<void()> done) {
  server_.Stop(std::move(done));
}

StatusRoutes StatusPage::Routes() {
  // The routes run on the I/O thread, during a request: the live server may
  // be read and changed directly.
  StatusRoutes routes;
  routes.state = [this](const StateMarks& marks) {
    constexpr std::size_t kMaxEvents = 200;
    // Read before the rows, so a row logged in between is never skipped.
    const std::uint64_t last_seq = app_.events().LastSeq();
    PageLists lists;
    lists.bans = app_.Bans();
    if (const Mutes* mutes = app_.mutes()) lists.mutes = &mutes->store();
    if (const AccessControl* access = app_.Access(); access && access->private_mode()) {
      lists.join_code = &access->code();
    }
    lists.chat = app_.server().Chat();
    lists.chat_after = marks.chat_after;
    lists.port_mapping = &app_.PortMapping();
    lists.now_unix = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return StateJson(app_.server().Snapshot(), sampler_.Latest(),
                     app_.events().Since(marks.events_after, kMaxEvents), StatusServer::Token(),
                     last_seq, static_cast<std::int64_t>(marks.traffic_after), lists);
  };
  routes.metrics = [this] { return MetricsText(Scrape()); };
  // Kick and ban run through the command engine, as the console's do. The
  // page names the player by slot and the connection it showed: a slot that
  // holds someone else since the page's dialog opened is refused, never
  // acted on.
  // Admit, mute and unmute (the moderation panel) go the same way.
  const auto on_player = [this](const char* command) -> StatusRoutes::PlayerAction {
    return [this, command](std::uint32_t from, int slot, std::uint64_t connection) {
      return RunCommand(from, command, {PlayerRef{slot, connection, {}}});
    };
  };
  const auto penalty = [this](const char* command) -> StatusRoutes::PlayerPenalty {
    return [this, command](std::uint32_t from, int slot, std::uint64_t connection,
                           std::optional<long long> minutes, const std::string& reason) {
      Args args(3);  // player, minutes, reason; left out: monostate
      args[0] = PlayerRef{slot, connection, {}};
      if (minutes) args[1] = *minutes;
      if (!reason.empty()) args[2] = reason;
      return RunCommand(from, command, std::move(args));
    };
  };
  const auto lift = [this](const char* command) -> StatusRoutes::RangeAction {
    return [this, command](std::uint32_t from, const std::string& text) {
      const auto range = ParseAddressRange(text);
      if (!range) {
        return ApiAnswer{400,
                         "'" + text + "' is not an IPv4 address or range (a.b.c.d or a.b.c.d/n)."};
      }
      return RunCommand(from, command, {*range});
    };
  };
  routes.kick = on_player("kick");
  routes.ban = penalty("ban");
  routes.admit = on_player("admit");
  routes.mute = penalty("mute");
  routes.unban = lift("unban");
  routes.unmute = lift("unmute");
  routes.new_code = [this](std::uint32_t from) {
    return RunCommand(from, "joincode", {std::string("new")});
  };
  // Messages run the console's rows too; each answer is the row's line.
  routes.say = [this](std::uint32_t from, const std::string& text) {
    return RunCommand(from, "say", {text});
  };
  routes.tell = [this](std::uint32_t from, int slot, std::uint64_t connection,
                       const std::string& text) {
    return RunCommand(from, "tell", {PlayerRef{slot, connection, {}}, text});
  };
  // The player messages: shown from the values in force, set through the
  // console's rows (so each change is logged and saved as a typed one is),
  // previewed for a player of the running server.
  routes.messages = [this] {
    const PlayerMessages* live = app_.Messages();
    const MessageSettings settings = live ? live->settings() : MessageSettings{};
    return Json{{"welcome", settings.welcome},
                {"announce", settings.announce},
                {"minutes", settings.announce_minutes}}
        .dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  routes.set_messages = [this](std::uint32_t from, const MessagesEdit& edit) {
    ApiAnswer answer{200, ""};
    auto run = [&](std::string_view name, ArgValue value) {
      if (answer.status != 200) return;
      ApiAnswer one = RunCommand(from, name, {std::move(value)});
      answer.status = one.status;
      answer.message += (answer.message.empty() ? "" : " ") + one.message;
    };
    if (edit.welcome) run("welcome", *edit.welcome);
    if (edit.announce) run("announce", *edit.announce);
    if (edit.minutes) run("announce-minutes", *edit.minutes);
    return answer;
  };
  routes.preview = [this](const std::string& welcome, const std::string& announce) {
    MessageSettings settings;
    settings.welcome = welcome;
    settings.announce = announce;
    ExamplePlayer example;
    if (const auto& table = app_.server().GetTable()) example.max = table->SlotCount() - 1;
    return PreviewJson(PreviewMessages(settings, example));
  };
  return routes;
}

MetricsFigures StatusPage::Scrape() const {
  const StatusFigures& sampled = sampler_.Latest();
  MetricsFigures figures;
  figures.server = app_.server().Snapshot();
  figures.version = ProgramVersion();
  figures.started_at = sampled.started_at;
  figures.process_cpu_seconds = std::chrono::duration<double>(platform::ProcessCpuTime()).count();
  figures.resident_bytes = static_cast<double>(platform::ResidentMemoryBytes());
  figures.open_fds = platform::OpenHandleCount();
  figures.busy_share = sampled.busy_share;
  figures.page_refusals = server_.RefusalCounts();
  figures.port_mapping = app_.PortMapping();
  figures.moderation = app_.moderation();
  return figures;
}

ApiAnswer StatusPage::RunCommand(std::uint32_t from, std::string_view name, Args args) {
  // The routes run on the I/O thread, where relay rows answer at once.
  std::optional<Answer> answer;
  commands_.RunOnRelay(Caller{Role::kOperator, nullptr, "page " + AddressText(from)}, name,
                       std::move(args), [&answer](Answer given) { answer = std::move(given); });
  if (!answer) return ApiAnswer{500, "The command gave no answer."};
  std::string text;
  for (const auto& line : answer->lines) text += (text.empty() ? "" : " ") + line;
  switch (answer->outcome) {
    case Outcome::kDone:
      return ApiAnswer{200, text};
    case Outcome::kGone:
      return ApiAnswer{404, text};
    case Outcome::kChanged:
      return ApiAnswer{409, text};
    case Outcome::kRefused:
      break;
  }
  return ApiAnswer{400, text};
}

StatusServerConfig ConfigFrom(const StatusSettings& settings) {
  StatusServerConfig config;
  // Read by the one IPv4 reader; text it cannot read is kept as written, so
  // the listener refuses it.
  const auto address = ParseIPv4(settings.address);
  config.address = address ? AddressText(*address) : settings.address;
  config.port = settings.port;
  config.password_hash = settings.password_hash;
  return config;
}

void EnableStatusPage(RelayApp& app, const StatusSettings& settings) {
  if (!settings.enabled) return;
  app.Post(
      [&app, config = ConfigFrom(settings), period = settings.sample_period, chat = settings.chat] {
        // The chat panel's ring is kept only while a page can show it.
        app.server().KeepChat(chat);
        auto page = std::make_unique<StatusPage>(app, config, period);
        if (page->Start()) app.AddService(std::move(page));
      });
}

}  // namespace quorvane::web
