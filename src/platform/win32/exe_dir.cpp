// Executable directory on Windows: GetModuleFileNameA of the process's own
// module, cut at its last separator.

#include "platform/exe_dir.hpp"

#include <windows.h>

#include <vector>

namespace quorvane {

std::string ExecutableDirectory() {
  // GetModuleFileNameA fills the whole buffer when the path does not fit;
  // grow up to the longest path Windows knows (32767 characters).
  for (DWORD size = MAX_PATH; size <= 65536; size *= 2) {
    std::vector<char> buffer(size);
    const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), size);
    if (n == 0) return {};
    if (n >= size) continue;
    // Last '\\' or '/', stepping over double-byte characters so that a
    // trail byte equal to '\\' is not taken for a separator.
    std::size_t separator = 0;
    bool found = false;
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(buffer[i]);
      if (IsDBCSLeadByte(c) && i + 1 < n) {
        ++i;
      } else if (c == '\\' || c == '/') {
        separator = i;
        found = true;
      }
    }
    if (!found) return {};
    return std::string(buffer.data(), separator);
  }
  return {};
}

}  // namespace quorvane
