#include "app/ban_store.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/shared_file.hpp"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// A larger file is not read (nor written over): no ban list is that long.
constexpr std::uintmax_t kMaxBanFileBytes = std::uintmax_t{64} << 20;
// Lines that are not bans named one by one in a read; the rest are counted.
constexpr int kNamedBadLines = 5;

}  // namespace

std::string DurationText(const std::optional<long long>& minutes) {
  if (!minutes) return "until lifted";
  return "for " + std::to_string(*minutes) + (*minutes == 1 ? " minute" : " minutes");
}

std::vector<std::string> EntryLines(const BanList& list, BanClock::time_point now) {
  std::vector<std::string> lines;
  const BanTime at = BanTimeOf(now);
  for (const auto& entry : list.bans()) {
    std::string left = "until lifted";
    if (entry.until) {
      const auto minutes = std::chrono::ceil<std::chrono::minutes>(*entry.until - at).count();
      left = std::to_string(std::max<long long>(minutes, 0)) + " min left";
    }
    lines.push_back(entry.range.Text() + "  " + left +
                    (entry.name.empty() ? std::string() : "  player " + entry.name) +
                    (entry.reason.empty() ? std::string() : "  " + entry.reason));
  }
  return lines;
}

std::string BanFilePathFor(const std::string& settings_path) {
  const fs::path settings(settings_path);
  return (settings.parent_path() / kBanFileName).string();
}

class BanStore::Disk {
 public:
  // True while the edits of this store are not all written (the last try failed).
  bool WriteFailed() const { return write_failed_; }

  Disk(std::string path, const AddressFileWords& words)
      : path_(std::move(path)),
        name_(fs::path(path_).filename().string()),
        words_(words),
        file_(std::string(words.file) + " ") {}

  // Takes the store's new edits, rereads the file when it changed on disk
  // or when there is something to write, and (when may_write) writes the
  // merge of the file and the edits not yet written, with the bans that ran
  // out by now left out. The list as it now stands, or nothing when it did
  // not change; reports collects the lines for the log.
  std::optional<BanList> Process(std::vector<Edit> edits, BanClock::time_point now,
                                 std::vector<std::string>& reports, bool may_write) {
    for (Edit& edit : edits) unwritten_.push_back(std::move(edit));
    bool writing =
        may_write && (!unwritten_.empty() || (next_end_ && *next_end_ <= BanTimeOf(now)));
    std::optional<FileLock> lock;
    if (writing) {
      lock.emplace(FollowLinks(path_) + ".lock", kLockWait);
      const bool busy = lock->state() == FileLock::State::kBusy;
      if (busy && !lock_busy_) {
        reports.push_back(file_ + name_ +
                          " is locked by another program; changes are written when it is free.");
      }
      lock_busy_ = busy;
      writing = !busy;
    }
    auto stamp = ReadStamp();
    const bool changed = !read_once_ || stamp != seen_;
    if (!changed && !writing) return std::nullopt;

    std::string text;
    if (!ReadText(text)) {
      if (!unreadable_) {
        reports.push_back(file_ + name_ +
                          " cannot be read (not a readable file of at most 64 MiB); the bans in "
                          "force stay and nothing is written to it.");
      }
      unreadable_ = true;
      return std::nullopt;
    }
    unreadable_ = false;
    read_once_ = true;
    int bad = 0;
    BanList list = BanList::Parse(text, [&](int line, std::string_view) {
      if (!changed) return;  // named when this text was first read
      if (++bad <= kNamedBadLines) {
        reports.push_back(file_ + name_ + ": line " + std::to_string(line) + " is not " +
                          std::string(words_.entry) + "; kept in the file, not applied.");
      }
    });
    if (bad > kNamedBadLines) {
      reports.push_back(file_ + name_ + ": " + std::to_string(bad - kNamedBadLines) +
                        " more lines are not " + std::string(words_.entries) +
                        "; kept in the file, not applied.");
    }
    for (const Edit& edit : unwritten_) Apply(list, edit);
    list.Expire(now);

    if (writing) {
      const std::string merged = list.Format(words_);
      if (merged == text) {
        unwritten_.clear();
      } else if (ReplaceFileContents(path_, merged)) {
        unwritten_.clear();
        write_failed_ = false;
        stamp = ReadStamp();
      } else {
        if (!write_failed_) {
          reports.push_back(file_ + name_ + " could not be written; tried again shortly.");
        }
        write_failed_ = true;
      }
    }
    seen_ = stamp;
    next_end_ = list.NextEnd();
    return list;
  }

 private:
  struct Stamp {
    fs::file_time_type time;
    std::uintmax_t size = 0;
    bool operator==(const Stamp&) const = default;
  };

  std::optional<Stamp> ReadStamp() const {
    std::error_code ec;
    const auto time = fs::last_write_time(path_, ec);
    if (ec) return std::nullopt;
    const auto size = fs::file_size(path_, ec);
    if (ec) return std::nullopt;
    return Stamp{time, size};
  }

  // The file's bytes into text ("" for a missing file); false when it
  // exists but cannot be read whole.
  bool ReadText(std::string& text) const {
    text.clear();
    std::error_code ec;
    const fs::file_status status = fs::status(path_, ec);
    if (status.type() == fs::file_type::not_found) return true;
    if (ec || status.type() != fs::file_type::regular) return false;
    std::ifstream in(path_, std::ios::binary);
    char chunk[1 << 16];
    while (in && text.size() <= kMaxBanFileBytes) {
      in.read(chunk, sizeof chunk);
      text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    return in.eof() && !in.bad() && text.size() <= kMaxBanFileBytes;
  }

  const std::string path_;
  const std::string name_;  // the file's name, for the log
  const AddressFileWords& words_;
  const std::string file_;     // "Ban file ": the log's name for the file
  std::optional<Stamp> seen_;  // the file as last read or written (nothing: absent)
  bool read_once_ = false;
  std::optional<BanTime> next_end_;  // of the list as last read or written
  std::vector<Edit> unwritten_;      // the store's edits not yet in the file
  // Each problem is reported when it starts, not again while it lasts.
  bool lock_busy_ = false;
  bool unreadable_ = false;
  bool write_failed_ = false;
};

BanStore::BanStore(std::string path, std::function<void(std::string)> report, Post post,
                   std::function<void()> changed, const AddressFileWords& words)
    : path_(std::move(path)),
      report_(std::move(report)),
      post_(std::move(post)),
      changed_(std::move(changed)),
      disk_(std::make_unique<Disk>(path_, words)) {
  std::vector<std::string> reports;
  auto list = disk_->Process({}, BanClock::now(), reports, false);
  for (std::string& line : reports) report_(std::move(line));
  current_ = std::make_shared<const BanList>(list ? std::move(*list) : BanList());
  worker_ = std::thread([this] { WorkerLoop(); });
}

BanStore::~BanStore() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void BanStore::Check(BanClock::time_point now) {
  Ask(std::nullopt, now);
}

void BanStore::Add(Ban ban) {
  Edit edit{false, std::move(ban)};
  BanList list = *current_;
  Apply(list, edit);
  pending_.emplace_back(Ask(edit, BanClock::now()), edit);
  Publish(std::move(list));
}

bool BanStore::Remove(const AddressRange& range) {
  BanList list = *current_;
  if (!list.Remove(range)) return false;
  const Edit edit{true, Ban{range, std::nullopt, {}}};
  pending_.emplace_back(Ask(edit, BanClock::now()), edit);
  Publish(std::move(list));
  return true;
}

void BanStore::Apply(BanList& list, const Edit& edit) {
  if (edit.remove) {
    list.Remove(edit.ban.range);
  } else {
    list.Add(edit.ban);
  }
}

void BanStore::Publish(BanList list) {
  current_ = std::make_shared<const BanList>(std::move(list));
  if (changed_) changed_();
}

std::uint64_t BanStore::Ask(std::optional<Edit> edit, BanClock::time_point now) {
  const std::uint64_t number = ++asked_;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (edit) queued_.push_back(std::move(*edit));
    queued_through_ = number;
    queued_now_ = now;
  }
  wake_.notify_one();
  return number;
}

void BanStore::Receive(Answer answer) {
  answered_ = answer.through;  // answers come in the order of the requests
  write_failed_ = answer.write_failed;
  while (!pending_.empty() && pending_.front().first <= answer.through) pending_.pop_front();
  for (std::string& line : answer.reports) report_(std::move(line));
  if (!answer.list) return;
  // The worker's list holds the file and the edits it took; those made
  // since still hold.
  for (const auto& [number, edit] : pending_) Apply(*answer.list, edit);
  Publish(std::move(*answer.list));
}

void BanStore::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || queued_through_ != taken_through_; });
    if (queued_through_ == taken_through_) return;  // stopping, nothing left to do
    std::vector<Edit> edits = std::move(queued_);
    queued_.clear();
    taken_through_ = queued_through_;
    const BanClock::time_point now = queued_now_;
    auto answer = std::make_shared<Answer>();
    answer->through = taken_through_;
    lock.unlock();
    answer->list = disk_->Process(std::move(edits), now, answer->reports, true);
    answer->write_failed = disk_->WriteFailed();
    post_([this, alive = std::weak_ptr<bool>(alive_), answer] {
      if (!alive.expired()) Receive(std::move(*answer));
    });
    lock.lock();
  }
}

}  // namespace quorvane
