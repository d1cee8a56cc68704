#include "app/relay_app.hpp"

#include <algorithm>
#include <future>

#include "app/mutes.hpp"
#include "app/numbers.hpp"
#include "platform/sockets.hpp"
#include "protocol/registration.hpp"

namespace quorvane {

RelayApp::RelayApp(ServerLimits limits, std::chrono::milliseconds ban_check_period)
    : work_(io_.get_executor()),
      limits_(std::move(limits)),
      ban_check_period_(ban_check_period),
      g_server(io_, limits_) {
  thread_ = std::thread([this] { io_.run(); });
}

RelayApp::~RelayApp() {
  Shutdown();
}

void RelayApp::Post(std::function<void()> fn) {
  asio::post(io_, std::move(fn));
}

void RelayApp::Report(std::string line) {
  if (ReportTarget* window = g_server.GetWindow()) window->AddEvent(std::move(line));
}

void RelayApp::EnableBans(const std::string& path) {
  // The store reads and writes the file on its own thread; each new list
  // is swapped in here, on the I/O thread.
  bans_ = std::make_unique<BanStore>(
      path, [this](std::string line) { Report(std::move(line)); },
      [this](std::function<void()> fn) { Post(std::move(fn)); },
      [this] { g_server.SetBanList(bans_->Current()); });
  g_server.SetBanList(bans_->Current());
  bans_->Check(BanClock::now());
  ban_timer_ = std::make_unique<Timer>(io_.get_executor());
  // Polls the file: cheap (one stat), and the same on every platform.
  ArmBanCheck();
}

void RelayApp::ArmBanCheck() {
  ban_timer_->expires_after(ban_check_period_);
  ban_timer_->async_wait([this](const error_code& ec) {
    if (ec || !bans_) return;
    bans_->Check(BanClock::now());
    ArmBanCheck();
  });
}

std::string RelayApp::Ban(const AddressRange& range, int slot, std::optional<long long> minutes,
                          const std::string& reason) {
  if (!bans_) return "Bans are not available.";
  const auto& table = g_server.GetTable();
  const auto name_of = [&table](int s) { return registration::NameText(table->GetSlot(s)->name); };
  quorvane::Ban ban{range, std::nullopt, reason};
  std::string who = range.Text();
  if (slot > 0 && table && table->IsRegistered(slot)) {
    ban.name = name_of(slot);
    who = ban.name + " (User: " + std::to_string(slot) + ", " + range.Text() + ")";
  }
  if (minutes) ban.until = BanTimeOf(BanClock::now()) + std::chrono::minutes(*minutes);
  const std::vector<int> dropped = g_server.UsersIn(range);
  // The players dropped besides the one named: by name and slot.
  std::string dropped_text;
  for (const int s : dropped) {
    if (s == slot) continue;
    dropped_text += (dropped_text.empty() ? (slot > 0 ? " Also dropped: " : " Dropped: ") : ", ") +
                    name_of(s) + " (User: " + std::to_string(s) + ")";
    // An address ban keeps the names of the players it found there.
    if (slot == 0) ban.name += (ban.name.empty() ? "" : ", ") + name_of(s);
  }
  if (!dropped_text.empty()) dropped_text += ".";
  bans_->Add(std::move(ban));
  const std::string line = "Banned " + who + " " + DurationText(minutes) +
                           (reason.empty() ? std::string() : ": " + reason) + "." + dropped_text;
  Report(line);
  for (const int s : dropped) g_server.DropUser(s, DropReason::kBanned);
  return line;
}

std::string RelayApp::Unban(const std::string& address) {
  if (!bans_) return "Bans are not available.";
  const auto range = ParseAddressRange(address);
  if (!range) return "unban needs an IPv4 address or range, for example: unban 203.0.113.7";
  if (!bans_->Remove(*range)) return "No ban for " + range->Text() + ".";
  const std::string line = "Ban on " + range->Text() + " lifted.";
  Report(line);
  return line;
}

std::vector<std::string> RelayApp::BanLines() const {
  if (!bans_) return {};
  return EntryLines(*bans_->Current(), BanClock::now());
}

void RelayApp::AddTextGate(std::unique_ptr<TextGate> gate) {
  g_server.AddTextGate(gate.get());
  text_gates_.push_back(std::move(gate));
}

void RelayApp::EnableMutes(const std::string& path) {
  mutes_ = std::make_unique<Mutes>(*this, path, ban_check_period_);
  g_server.AddTextGate(mutes_.get());
}

void RelayApp::AddService(std::unique_ptr<AppService> service) {
  services_.push_back(std::move(service));
}

void RelayApp::StopServices(std::function<void()> done) {
  if (services_.empty()) {
    done();
    return;
  }
  // The services leave the list first: a service that ends at once must not
  // be destroyed while the loop below still visits the list.
  auto stopping = std::make_shared<std::vector<std::unique_ptr<AppService>>>(std::move(services_));
  services_.clear();
  auto left = std::make_shared<std::size_t>(stopping->size());
  for (auto& service : *stopping) {
    service->Stop([this, stopping, left, done] {
      if (--*left > 0) return;
      // Destroyed outside the callback of the last one to end.
      asio::post(io_, [stopping, done] {
        stopping->clear();
        done();
      });
    });
  }
}

void RelayApp::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // The server gets its grace time to deliver the shutdown notices; the wait
  // here is bounded in any case so the program always ends.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  Post([this, done] {
    StopServices([this, done] { g_server.Shutdown([done] { done->set_value(); }); });
  });
  finished.wait_for(limits_.shutdown_grace + std::chrono::seconds(2));
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quorvane
