// Private-profile files on Windows: the system's own functions.

// <windows.h> before profile.hpp, which takes back names it defines as macros.
#include <windows.h>

#include "platform/profile.hpp"

#include <vector>

namespace quorvane {
namespace {

// Larger buffers than this are never needed for one value; the cap keeps the
// size within a DWORD.
constexpr std::size_t kMaxBufferChars = std::size_t{1} << 20;

}  // namespace

std::string GetProfileString(const std::string& section, const std::string& key,
                             const std::string& default_value, std::size_t buffer_chars,
                             const std::string& path) {
  if (buffer_chars == 0) return {};
  if (buffer_chars > kMaxBufferChars) buffer_chars = kMaxBufferChars;
  std::vector<char> buffer(buffer_chars, '\0');
  const DWORD copied =
      GetPrivateProfileStringA(section.c_str(), key.c_str(), default_value.c_str(), buffer.data(),
                               static_cast<DWORD>(buffer.size()), path.c_str());
  std::size_t length = copied < buffer.size() ? copied : buffer.size() - 1;
  // The count includes nothing past the first NUL, but be strict about it.
  for (std::size_t i = 0; i < length; ++i) {
    if (buffer[i] == '\0') {
      length = i;
      break;
    }
  }
  return std::string(buffer.data(), length);
}

bool WriteProfileString(const std::string& section, const std::string& key,
                        const std::string& value, const std::string& path) {
  return WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), path.c_str()) !=
         FALSE;
}

}  // namespace quorvane
