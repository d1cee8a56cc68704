#pragma once
// BanStore: the ban list kept in a plain text file beside the settings file
// ("quorvane-bans.txt"), one ban per line, readable and editable by hand.
// The store writes the file atomically (a temporary file in the same
// folder, then a rename: a crash never leaves half a file), rereads it when
// it changes on disk, and forgets bans that have run out. A line that is not
// a ban is skipped with one report naming its number; the others apply.
//
// Thread rule: not synchronised; the application uses it on the server's
// I/O thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/ban_list.hpp"

namespace quorvane {

inline constexpr const char kBanFileName[] = "quorvane-bans.txt";

// The ban file that belongs to this settings file (same folder).
std::string BanFilePathFor(const std::string& settings_path);

class BanStore {
 public:
  // report receives one line per problem (a skipped line, a failed write).
  BanStore(std::string path, std::function<void(std::string)> report);

  // Reads the file if it changed on disk since the last read or write;
  // true when the list was read again. A missing file is an empty list.
  bool Reload();
  // Forgets the bans that have run out and writes the file if any was
  // forgotten; true when the list changed.
  bool Expire(BanClock::time_point now);
  // Adds (or replaces) a ban and writes the file; false when it could not
  // be written (reported; the ban still holds for this run).
  bool Add(Ban ban);
  // Lifts the ban for exactly this range and writes the file; false when
  // there was no such ban.
  bool Remove(const AddressRange& range);

  // The list in force (shared with the server; replaced on every change).
  std::shared_ptr<const BanList> Current() const { return current_; }
  const std::string& path() const { return path_; }

 private:
  struct Stamp {
    std::filesystem::file_time_type time;
    std::uintmax_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> ReadStamp() const;
  // Applies edit to a copy of the list; when it says it changed something,
  // the copy is published and written. True when it changed something.
  bool Change(const std::function<bool(BanList&)>& edit);
  bool Write();
  void Publish(BanList list);

  std::string path_;
  std::function<void(std::string)> report_;
  BanList list_;
  std::shared_ptr<const BanList> current_ = std::make_shared<BanList>();
  std::optional<Stamp> seen_;  // the file as last read or written (nothing: absent)
  bool read_once_ = false;
  bool written_ = true;  // the last write succeeded
};

}  // namespace quorvane
