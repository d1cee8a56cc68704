#pragma once
// The settings file: where it is and how the two stored values are read and
// written.
//
// The file is a private-profile (INI) file with one section, "Settings",
// holding the text of the Port field under PORT and the text of the Users
// field under MAXUSERS, stored unvalidated exactly as typed. Its path comes
// from the process's command line (see SettingsPathFromCommandLine).
//
// Thread rule: every function may be called from any thread (the file layer
// serialises writes); the constants are immutable.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

inline constexpr const char kSettingsSection[] = "Settings";
inline constexpr const char kPortKey[] = "PORT";
inline constexpr const char kUsersKey[] = "MAXUSERS";
inline constexpr const char kSettingsFileName[] = "Tarvel-Server.ini";
// Read buffer in characters, terminating zero included: values are read back
// cut to their first 99 characters.
inline constexpr std::size_t kSettingsReadChars = 100;

// True when byte is the first byte of a double-byte character in the ANSI
// code page in use.
using LeadBytePredicate = bool (*)(unsigned char byte);

// Settings path derived from a whole command line (program path as passed,
// quotes included, and all arguments): everything from the last backslash of
// the whole text on is replaced by "\Tarvel-Server.ini", then every '"' is
// removed. The scan steps over double-byte characters as is_lead_byte says,
// so a trail byte of 0x5C is not a backslash; null means a code page without
// lead bytes (Windows-1252). Returns "" when the text holds no backslash.
// Pure.
std::string SettingsPathFromCommandLine(std::string_view command_line,
                                        LeadBytePredicate is_lead_byte = nullptr);

// The settings path of this process. Windows: SettingsPathFromCommandLine of
// GetCommandLineA with the ANSI code page's lead bytes; when that gives "",
// the executable's directory + "\Tarvel-Server.ini" (".\Tarvel-Server.ini"
// when that is unknown too). POSIX: the executable's directory +
// "/Tarvel-Server.ini" ("./Tarvel-Server.ini" when unknown).
std::string DefaultSettingsPath();

// The value stored under key in the Settings section of the file at path,
// cut to kSettingsReadChars - 1 characters; "" when missing.
std::string ReadSetting(const std::string& path, const char* key);

// Stores value under key in the Settings section of the file at path; false
// when the file could not be written (the window ignores that).
bool WriteSetting(const std::string& path, const char* key, const std::string& value);

}  // namespace quorvane
