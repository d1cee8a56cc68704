#pragma once
// Private-profile (INI) files: read one value, write one value.
//
// The file format is the Windows private-profile format: "[section]" header
// lines and "key=value" entry lines, text in the ANSI code page. On Windows
// both functions call GetPrivateProfileStringA / WritePrivateProfileStringA.
// On POSIX systems they implement the same observable rules themselves:
//
// - Section and key names match case-insensitively (ASCII) and ignore blanks
//   around the name inside the brackets and around the key. The first of two
//   same-named sections is the only one consulted, by reads and by writes.
// - A read trims blanks around the value and strips one pair of matching
//   surrounding quotes (" or '). ';' after a value belongs to the value. A
//   line starting with ';' is a comment. A UTF-8 byte order mark is skipped.
// - A write replaces the value of an existing key in place (the line keeps
//   its key spelling and the text up to the value), appends a missing key
//   after the last entry of its section, and creates the section at the end
//   of the file, and the file, when missing. Every other byte stays as it
//   was: comments, other sections, blank lines, line endings.
// - POSIX only: a file larger than kMaxProfileFileBytes, a path that is not a
//   regular file, or a file that cannot be read reads as missing, and a write
//   to it is refused (returns false) instead of replacing what cannot be
//   preserved. The file is replaced by ReplaceFileContents (shared_file.hpp):
//   a unique temporary file beside it and a rename, the mode kept, a
//   symbolic link followed to the file it names; a hard-linked file, or one
//   in a read-only directory, is rewritten in place.
//
// Thread rule: both functions may be called from any thread. On POSIX the
// read-modify-write of a write is serialised within the process; two
// processes writing one file at the same moment may lose one of the writes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// <windows.h> maps GetProfileString and WriteProfileString to the win.ini
// functions with macros. This header takes the names back: a file that
// needs both includes <windows.h> first.
#ifdef GetProfileString
#undef GetProfileString
#endif
#ifdef WriteProfileString
#undef WriteProfileString
#endif

namespace quorvane {

// POSIX: the largest file the profile functions read or rewrite (1 MiB).
inline constexpr std::size_t kMaxProfileFileBytes = std::size_t{1} << 20;

// Value of key in section of the file at path, as GetPrivateProfileStringA
// returns it into a buffer of buffer_chars characters including the
// terminating zero: cut to its first buffer_chars - 1 characters and at its
// first NUL. Missing file, section, key or '=' gives default_value (trailing
// blanks removed, cut the same way). buffer_chars 0 gives "".
std::string GetProfileString(const std::string& section, const std::string& key,
                             const std::string& default_value, std::size_t buffer_chars,
                             const std::string& path);

// Stores value under key in section of the file at path, as
// WritePrivateProfileStringA does. Names and value are taken up to their
// first NUL. Returns false when nothing was written: unwritable or unusable
// file or directory, and (POSIX) an empty key or section, a line break in
// any of the three, ']' in the section, or a key that starts with '[' or ';'
// or holds '='.
bool WriteProfileString(const std::string& section, const std::string& key,
                        const std::string& value, const std::string& path);

#ifndef _WIN32
// The text rules of the POSIX implementation, without any file access.
// Exposed for tests and fuzzing; pure functions.
namespace profile_detail {

// The value a read finds in text (trimmed, quotes stripped, not cut), or
// nullopt when the section, the key or its '=' is missing.
std::optional<std::string> FindValue(std::string_view text, std::string_view section,
                                     std::string_view key);

// text after storing value under key in section. New lines end in CRLF when
// text holds any CRLF, else in LF (so a new file gets LF). Arguments must
// already satisfy WriteProfileString's rules.
std::string WithValue(std::string_view text, std::string_view section, std::string_view key,
                      std::string_view value);

}  // namespace profile_detail
#endif

}  // namespace quorvane
