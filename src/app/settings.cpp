// The settings file's path and its two values.

#include "app/settings.hpp"

// <windows.h> before profile.hpp, which takes back names it defines as macros.
#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/exe_dir.hpp"
#include "platform/profile.hpp"

namespace quorvane {

std::string SettingsPathFromCommandLine(std::string_view command_line,
                                        LeadBytePredicate is_lead_byte) {
  std::size_t last_backslash = std::string_view::npos;
  for (std::size_t i = 0; i < command_line.size(); ++i) {
    const auto c = static_cast<unsigned char>(command_line[i]);
    if (is_lead_byte != nullptr && is_lead_byte(c) && i + 1 < command_line.size()) {
      ++i;  // the trail byte belongs to this character, whatever its value
    } else if (c == '\\') {
      last_backslash = i;
    }
  }
  if (last_backslash == std::string_view::npos) return {};

  std::string path(command_line.substr(0, last_backslash));
  path += '\\';
  path += kSettingsFileName;
  std::erase(path, '"');
  return path;
}

#ifdef _WIN32
namespace {

bool IsAnsiLeadByte(unsigned char byte) {
  return IsDBCSLeadByte(byte) != FALSE;
}

}  // namespace

std::string DefaultSettingsPath() {
  const char* command_line = GetCommandLineA();
  std::string path =
      SettingsPathFromCommandLine(command_line != nullptr ? command_line : "", IsAnsiLeadByte);
  if (!path.empty()) return path;
  // Started by its bare name: the file lives beside the executable.
  const std::string directory = ExecutableDirectory();
  return (directory.empty() ? std::string(".") : directory) + "\\" + kSettingsFileName;
}
#else
std::string DefaultSettingsPath() {
  const std::string directory = ExecutableDirectory();
  const std::string base = directory.empty() ? std::string(".") : directory;
  const char* separator = base.back() == '/' ? "" : "/";
  return base + separator + kSettingsFileName;
}
#endif

std::string ReadSetting(const std::string& path, const char* key) {
  return GetProfileString(kSettingsSection, key, "", kSettingsReadChars, path);
}

bool WriteSetting(const std::string& path, const char* key, const std::string& value) {
  // A failed write changes nothing else: the field keeps its text and the
  // server uses the field.
  return WriteProfileString(kSettingsSection, key, value, path);
}

}  // namespace quorvane
