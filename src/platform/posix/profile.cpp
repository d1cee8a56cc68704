// Private-profile files on POSIX systems: the Windows lookup and update rules
// implemented on the file's bytes, so that a write changes only the one line
// (or the few new lines) it has to.

#include "platform/profile.hpp"

#include "platform/shared_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace quorvane {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  return TrimRight(TrimLeft(s));
}

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view UpToNul(std::string_view s) {
  return s.substr(0, s.find('\0'));
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// One line of the text as offsets: [begin, content_end) is the line's text,
// [content_end, end) its terminator ("\n", "\r\n" or nothing on a last line
// without one).
struct Line {
  std::size_t begin = 0;
  std::size_t content_end = 0;
  std::size_t end = 0;
};

// Where a section and a key stand in the text.
struct Place {
  bool section_found = false;
  // Offset just past the section's last entry line (or its header line).
  std::size_t last_entry_end = 0;
  // True when that line has no terminator (it is the file's last line).
  bool last_entry_unterminated = false;
  bool key_found = false;
  Line key_line;
  // Offset of the key line's '=', or npos when the line has none.
  std::size_t equals = std::string_view::npos;
};

// The name of a section header line ("[ name ]", text after the last ']'
// ignored), or nullopt when the line is not a header.
std::optional<std::string_view> HeaderName(std::string_view content) {
  content = Trim(content);
  if (content.empty() || content.front() != '[') return std::nullopt;
  const std::size_t close = content.rfind(']');
  if (close == 0 || close == std::string_view::npos) return std::nullopt;
  return Trim(content.substr(1, close - 1));
}

Place Locate(std::string_view text, std::string_view section, std::string_view key) {
  Place place;
  bool inside = false;
  std::size_t begin = 0;
  while (begin < text.size()) {
    Line line;
    line.begin = begin;
    const std::size_t newline = text.find('\n', begin);
    if (newline == std::string_view::npos) {
      line.content_end = line.end = text.size();
    } else {
      line.end = newline + 1;
      line.content_end = newline > begin && text[newline - 1] == '\r' ? newline - 1 : newline;
    }
    begin = line.end;

    std::string_view content = text.substr(line.begin, line.content_end - line.begin);
    if (line.begin == 0 && content.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
      content.remove_prefix(kUtf8Bom.size());
    }
    if (const auto name = HeaderName(content)) {
      if (inside) break;  // only the first section of that name counts
      if (EqualNoCase(*name, section)) {
        inside = true;
        place.section_found = true;
        place.last_entry_end = line.end;
        place.last_entry_unterminated = line.content_end == line.end;
      }
      continue;
    }
    if (!inside) continue;
    const std::string_view trimmed = Trim(content);
    if (trimmed.empty() || trimmed.front() == ';') continue;  // blank line or comment
    place.last_entry_end = line.end;
    place.last_entry_unterminated = line.content_end == line.end;
    const std::size_t equals = content.find('=');
    const std::string_view name = Trim(content.substr(0, equals));
    if (EqualNoCase(name, key)) {
      place.key_found = true;
      place.key_line = line;
      place.equals = equals == std::string_view::npos
                         ? equals
                         : line.content_end - content.size() + equals;  // offset in text
      break;
    }
  }
  return place;
}

// Reads the whole file. Returns kMissing when there is no such file,
// kUnusable when it exists but is not a readable regular file of at most
// kMaxProfileFileBytes.
enum class FileState { kRead, kMissing, kUnusable };

struct FileInfo {
  FileState state = FileState::kMissing;
  std::string bytes;
  struct stat st {};
};

FileInfo ReadWholeFile(const std::string& path) {
  FileInfo info;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is then
  // rejected as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    info.state = errno == ENOENT ? FileState::kMissing : FileState::kUnusable;
    return info;
  }
  info.state = FileState::kUnusable;
  if (::fstat(fd, &info.st) == 0 && S_ISREG(info.st.st_mode) &&
      static_cast<std::uintmax_t>(info.st.st_size) <= kMaxProfileFileBytes) {
    // Reading stops once past the cap, so a file that grew since the fstat
    // is still caught.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st.st_size));
    char chunk[16384];
    bool failed = false;
    while (bytes.size() <= kMaxProfileFileBytes) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
    if (!failed && bytes.size() <= kMaxProfileFileBytes) {
      info.bytes = std::move(bytes);
      info.state = FileState::kRead;
    }
  }
  ::close(fd);
  return info;
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

std::mutex& WriteMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

namespace profile_detail {

std::optional<std::string> FindValue(std::string_view text, std::string_view section,
                                     std::string_view key) {
  const Place place = Locate(text, Trim(section), Trim(key));
  if (!place.key_found || place.equals == std::string_view::npos) return std::nullopt;
  std::string_view value =
      Trim(text.substr(place.equals + 1, place.key_line.content_end - place.equals - 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

std::string WithValue(std::string_view text, std::string_view section, std::string_view key,
                      std::string_view value) {
  section = Trim(section);
  key = Trim(key);
  // New lines follow the file: CRLF when it has any, LF otherwise (and for a
  // new file, the POSIX convention).
  const std::string_view eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const Place place = Locate(text, section, key);
  std::string out;
  out.reserve(text.size() + section.size() + key.size() + value.size() + 8);

  if (place.key_found) {
    // Keep the line up to its value (indentation, key spelling, '=' and the
    // blanks after it) and its terminator; replace only the value.
    const Line& line = place.key_line;
    out.append(text.substr(0, line.begin));
    if (place.equals != std::string_view::npos) {
      std::size_t value_begin = place.equals + 1;
      while (value_begin < line.content_end &&
             (text[value_begin] == ' ' || text[value_begin] == '\t')) {
        ++value_begin;
      }
      out.append(text.substr(line.begin, value_begin - line.begin));
    } else {
      out.append(TrimRight(text.substr(line.begin, line.content_end - line.begin)));
      out.append("=");
    }
    out.append(value);
    out.append(text.substr(line.content_end));
    return out;
  }

  const auto append_entry = [&] {
    out.append(key);
    out.append("=");
    out.append(value);
    out.append(eol);
  };
  if (place.section_found) {
    out.append(text.substr(0, place.last_entry_end));
    if (place.last_entry_unterminated) out.append(eol);
    append_entry();
    out.append(text.substr(place.last_entry_end));
    return out;
  }

  out.append(text);
  if (!text.empty()) {
    const bool terminated = text.back() == '\n';
    if (!terminated) out.append(eol);
    // A blank line between the file's last line and the new section, unless
    // that last line is blank already.
    const std::string_view body = terminated ? text.substr(0, text.size() - 1) : text;
    const std::size_t last_break = body.rfind('\n');
    const std::string_view last_line =
        last_break == std::string_view::npos ? body : body.substr(last_break + 1);
    if (!Trim(last_line).empty()) out.append(eol);
  }
  out.append("[");
  out.append(section);
  out.append("]");
  out.append(eol);
  append_entry();
  return out;
}

}  // namespace profile_detail

std::string GetProfileString(const std::string& section, const std::string& key,
                             const std::string& default_value, std::size_t buffer_chars,
                             const std::string& path) {
  if (buffer_chars == 0) return {};
  std::optional<std::string> value;
  const std::string_view key_name = Trim(UpToNul(key));
  if (!key_name.empty()) {
    const FileInfo file = ReadWholeFile(path);
    if (file.state == FileState::kRead) {
      value = profile_detail::FindValue(file.bytes, UpToNul(section), key_name);
    }
  }
  std::string_view result;
  if (value) {
    result = UpToNul(*value);
  } else {
    // Like the Windows function: trailing blanks of the default are dropped.
    result = UpToNul(default_value);
    while (!result.empty() && result.back() == ' ') result.remove_suffix(1);
  }
  return std::string(result.substr(0, buffer_chars - 1));
}

bool WriteProfileString(const std::string& section, const std::string& key,
                        const std::string& value, const std::string& path) {
  const std::string_view section_name = Trim(UpToNul(section));
  const std::string_view key_name = Trim(UpToNul(key));
  const std::string_view text = UpToNul(value);
  if (section_name.empty() || key_name.empty()) return false;
  if (HasLineBreak(section_name) || HasLineBreak(key_name) || HasLineBreak(text)) return false;
  if (section_name.find(']') != std::string_view::npos) return false;
  if (key_name.front() == '[' || key_name.front() == ';' ||
      key_name.find('=') != std::string_view::npos) {
    return false;
  }

  const std::lock_guard<std::mutex> lock(WriteMutex());
  const FileInfo file = ReadWholeFile(path);
  if (file.state == FileState::kUnusable) return false;
  const bool exists = file.state == FileState::kRead;
  const std::string updated = profile_detail::WithValue(file.bytes, section_name, key_name, text);
  if (exists && updated == file.bytes) return true;

  return ReplaceFileContents(path, updated);
}

}  // namespace quorvane
