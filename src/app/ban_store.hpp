#pragma once
// BanStore: the ban list kept in a plain text file beside the settings file
// ("quorvane-bans.txt"), one ban per line, readable and editable by hand, and
// shareable by several servers. The allow file ("quorvane-allow.txt") is the
// same kind of file and is kept by a store of its own (its words differ).
//
// - The list in force (Current) belongs to the owner's thread (the relay's
//   I/O thread); Add and Remove change it at once.
// - Every file access runs on the store's own worker thread: rereading the
//   file when it changes on disk, forgetting bans that have run out, writing.
//   The owner never waits for the disk, for the parse of a large file or for
//   another program holding the file's lock; each finished list is handed to
//   the owner's thread (post) and swapped in there.
// - A write merges: holding the file lock (FileLock on NAME.lock beside the
//   file the path names), the worker rereads the file and applies this
//   store's own additions and removals to what is there, so a hand edit or a
//   second server sharing the file keeps its bans. The file is replaced by
//   ReplaceFileContents (unique temporary file, mode kept, links followed).
//   A write that fails is reported once and tried again at the next Check.
// - A line that is not a ban is named in the log, not applied, and kept in
//   the file as written.
//
// Thread rule: construct, use and destroy on the owner's thread; the worker
// touches only what the private section marks as its own or as guarded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/ban_list.hpp"

namespace quorvane {

inline constexpr const char kBanFileName[] = "quorvane-bans.txt";

// The ban file that belongs to this settings file (same folder).
std::string BanFilePathFor(const std::string& settings_path);
// "for 30 minutes", "for 1 minute", "until lifted" (nothing). Pure.
std::string DurationText(const std::optional<long long>& minutes);
// One line per entry of list: range, time left at now, player, reason
// ("203.0.113.7  12 min left  player Bob  spam"). Pure.
std::vector<std::string> EntryLines(const BanList& list, BanClock::time_point now);

class BanStore {
 public:
  // Runs a function on the owner's thread, after the work posted before it.
  using Post = std::function<void(std::function<void()>)>;

  // Reads the file now, on the calling thread (so its bans hold before the
  // first connection), then starts the worker. report receives one line per
  // problem; changed runs whenever Current changes (inside Add and Remove
  // too); both on the owner's thread. words name the file in the log and
  // head it when written (static storage: the ban file's or the allow file's).
  BanStore(std::string path, std::function<void(std::string)> report, Post post,
           std::function<void()> changed, const AddressFileWords& words = kBanFileWords);
  // Lets the worker finish the writes asked for so far (waiting for the
  // file's lock a bounded time), then ends it. Results still on their way to
  // the owner are dropped.
  ~BanStore();
  BanStore(const BanStore&) = delete;
  BanStore& operator=(const BanStore&) = delete;

  // Asks the worker to reread the file if it changed on disk and to forget
  // (and write out) the bans that have run out by now.
  void Check(BanClock::time_point now);
  // Adds (or replaces) a ban: in force at once, written by the worker.
  void Add(Ban ban);
  // Lifts the ban for exactly this range: at once, written by the worker.
  // False when no such ban is in force.
  bool Remove(const AddressRange& range);
  // True when the worker has answered every request made so far.
  bool Settled() const { return answered_ == asked_; }
  // True when the worker's last write failed: bans in force are missing
  // from the file (a restart would lose them) until a later Check writes them.
  bool WriteFailed() const { return write_failed_; }

  // The list in force (shared with the server; replaced on every change).
  std::shared_ptr<const BanList> Current() const { return current_; }
  const std::string& path() const { return path_; }

  // How long a write waits for another holder of the file's lock before it
  // gives up until the next Check.
  static constexpr std::chrono::seconds kLockWait{5};

 private:
  // One of the store's own changes: a ban added, or (remove) the ban for
  // ban.range lifted.
  struct Edit {
    bool remove = false;
    Ban ban;
  };
  // The worker's answer to the requests numbered up to `through`.
  struct Answer {
    std::uint64_t through = 0;
    std::optional<BanList> list;  // nothing: the list did not change
    std::vector<std::string> reports;
    bool write_failed = false;  // the edits taken are not all in the file
  };
  // The file as the worker knows it; defined in the .cpp. Worker's own.
  class Disk;

  static void Apply(BanList& list, const Edit& edit);
  // Publishes list as Current and runs changed.
  void Publish(BanList list);
  // Queues a request for the worker (an edit, or a check only).
  std::uint64_t Ask(std::optional<Edit> edit, BanClock::time_point now);
  void Receive(Answer answer);
  void WorkerLoop();

  // Owner's thread.
  std::string path_;
  std::function<void(std::string)> report_;
  Post post_;
  std::function<void()> changed_;
  std::shared_ptr<const BanList> current_;
  std::deque<std::pair<std::uint64_t, Edit>> pending_;  // edits the worker has not answered
  std::uint64_t asked_ = 0;
  std::uint64_t answered_ = 0;
  bool write_failed_ = false;  // as of the last answer
  // Answers posted to the owner run only while it lives. Destroyed after
  // the worker ends.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // Shared with the worker; guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Edit> queued_;
  std::uint64_t queued_through_ = 0;  // the newest request queued
  std::uint64_t taken_through_ = 0;   // the newest request the worker took
  BanClock::time_point queued_now_;
  bool stopping_ = false;

  std::unique_ptr<Disk> disk_;  // the worker's own once it runs
  std::thread worker_;
};

}  // namespace quorvane
