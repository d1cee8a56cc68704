#include "app/log_file.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/log_text.hpp"
#include "platform/date_text.hpp"
#include "platform/profile.hpp"

namespace quorvane {
namespace {

// Longest path read from the settings file, terminating zero included.
constexpr std::size_t kLogPathChars = 4096;

}  // namespace

std::string LogFilePathFromSettings(const std::string& settings_path) {
  const std::string value =
      GetProfileString(kLogSection, kLogFileKey, "", kLogPathChars, settings_path);
  if (value.empty()) return value;
  const std::filesystem::path file(value);
  if (file.is_absolute()) return value;
  return (std::filesystem::path(settings_path).parent_path() / file).string();
}

LogFile::LogFile(std::string path) : path_(std::move(path)) {}

LogFile::~LogFile() {
  if (file_ != nullptr) std::fclose(file_);
}

std::optional<std::string> LogFile::Open() {
  if (file_ != nullptr) std::fclose(file_);
  errno = 0;
  // Binary append: every write lands at the end even when another program
  // (logrotate's copytruncate) has cut the file meanwhile.
  file_ = std::fopen(path_.c_str(), "ab");
  if (file_ == nullptr) return Fail(errno);
  return std::nullopt;
}

std::optional<std::string> LogFile::Append(std::int64_t seconds_since_1970, std::string_view text) {
  if (file_ == nullptr) return std::nullopt;
  const std::string line = IsoTimeText(seconds_since_1970) + " " + EscapeForLog(text) + "\n";
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
    return Fail(errno);
  }
  if (!failed_) return std::nullopt;
  // Told only once a row has really been written, not when the open works:
  // a file that opens but cannot take a byte (a full disk) is no recovery.
  failed_ = false;
  return "Log file " + path_ + " is written again.";
}

std::optional<std::string> LogFile::Fail(int error_number) {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (failed_) return std::nullopt;
  failed_ = true;
  const std::string reason = error_number != 0
                                 ? std::error_code(error_number, std::generic_category()).message()
                                 : std::string("unknown error");
  return "Log file " + path_ + " cannot be written (" + reason +
         "); the server keeps running without it.";
}

}  // namespace quorvane
