#pragma once
// LogFile: the event log appended to a file, so that it outlives the window
// and can be rotated. One line per event-log row: the row's local time in
// ISO 8601 with the offset from UTC ("2026-12-13T10:15:02+01:00"), a blank,
// and the row's text escaped with EscapeForLog (client bytes can neither
// break a line nor forge one). The file is opened in append mode and each
// line is flushed as it is written, so a rename followed by Reopen loses no
// row, and a copy-and-truncate rotation needs no reopen at all.
//
// A failure to open or write is told once, through the notice the call
// returns (one event-log row, which the caller adds); from then on rows are
// not written until a Reopen succeeds, and the first row written after it
// returns the notice that the file is written again.
//
// Thread rule: not shared. ServerWindow owns one and uses it on the host's
// thread only (where every event-log row is added).

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// Section and key of the settings file that name the log file.
inline constexpr const char kLogSection[] = "Log";
inline constexpr const char kLogFileKey[] = "FILE";

// The log file the settings file at settings_path names under [Log] FILE: a
// relative path is taken relative to the settings file's folder. "" when
// the key is missing or empty. Any thread.
std::string LogFilePathFromSettings(const std::string& settings_path);

class LogFile {
 public:
  // Remembers the path; nothing is opened until Open.
  explicit LogFile(std::string path);
  // Closes the file.
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // The path as configured.
  const std::string& path() const { return path_; }
  // True while rows are being written (open and no failure since).
  bool writing() const { return file_ != nullptr; }

  // Opens the file (closing it first if open). Returns the failure line to
  // add to the event log when it cannot be opened and no failure has been
  // told since it last worked; else none.
  std::optional<std::string> Open();
  // Open again: after logrotate has renamed the file, rows go to a new one.
  std::optional<std::string> Reopen() { return Open(); }
  // Appends one row (its instant and raw text) and flushes. Returns the
  // failure line the first time writing fails, the recovery line for the
  // first row written after a told failure, else none. Does nothing while
  // the file is not open.
  std::optional<std::string> Append(std::int64_t seconds_since_1970, std::string_view text);

 private:
  // Closes the file and returns the failure line (once per failure).
  std::optional<std::string> Fail(int error_number);

  std::string path_;
  std::FILE* file_ = nullptr;
  bool failed_ = false;  // a failure was told and no row has been written since
};

}  // namespace quorvane
