#include "app/ban_store.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace quorvane {

namespace fs = std::filesystem;

std::string BanFilePathFor(const std::string& settings_path) {
  const fs::path settings(settings_path);
  return (settings.parent_path() / kBanFileName).string();
}

BanStore::BanStore(std::string path, std::function<void(std::string)> report)
    : path_(std::move(path)), report_(std::move(report)) {}

std::optional<BanStore::Stamp> BanStore::ReadStamp() const {
  std::error_code ec;
  const auto time = fs::last_write_time(path_, ec);
  if (ec) return std::nullopt;
  const auto size = fs::file_size(path_, ec);
  if (ec) return std::nullopt;
  return Stamp{time, size};
}

bool BanStore::Reload() {
  const auto stamp = ReadStamp();
  if (read_once_ && stamp == seen_) return false;
  read_once_ = true;
  seen_ = stamp;
  if (!stamp) {
    Publish(BanList());
    return true;
  }
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string name = fs::path(path_).filename().string();
  Publish(BanList::Parse(text.str(), [&](int line, std::string_view) {
    report_("Ban file " + name + ": line " + std::to_string(line) + " is not a ban; skipped.");
  }));
  return true;
}

bool BanStore::Expire(BanClock::time_point now) {
  return Change([now](BanList& list) { return list.Expire(now); });
}

bool BanStore::Add(Ban ban) {
  Change([&ban](BanList& list) {
    list.Add(std::move(ban));
    return true;
  });
  return written_;
}

bool BanStore::Remove(const AddressRange& range) {
  return Change([&range](BanList& list) { return list.Remove(range); });
}

bool BanStore::Change(const std::function<bool(BanList&)>& edit) {
  BanList list = list_;
  if (!edit(list)) return false;
  Publish(std::move(list));
  written_ = Write();
  return true;
}

void BanStore::Publish(BanList list) {
  list_ = std::move(list);
  current_ = std::make_shared<const BanList>(list_);
}

bool BanStore::Write() {
  // A temporary file in the same folder, then a rename over the old one: a
  // reader (or a crash) sees the old file or the new one, never a part.
  const fs::path target(path_);
  const fs::path temporary = target.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    const std::string text = list_.Format();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      report_("Ban file " + target.filename().string() + " could not be written.");
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) {
    report_("Ban file " + target.filename().string() + " could not be written.");
    fs::remove(temporary, ec);
    return false;
  }
  seen_ = ReadStamp();
  return true;
}

}  // namespace quorvane
