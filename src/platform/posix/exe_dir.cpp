// Executable directory on POSIX systems: the target of /proc/self/exe.

#include "platform/exe_dir.hpp"

#include <unistd.h>

#include <vector>

namespace quorvane {

std::string ExecutableDirectory() {
  // readlink does not say whether it cut the target short, so the buffer
  // grows until the answer leaves room to spare.
  for (std::size_t size = 256; size <= (std::size_t{1} << 16); size *= 4) {
    std::vector<char> buffer(size);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0) return {};
    const auto length = static_cast<std::size_t>(n);
    if (length >= buffer.size()) continue;
    const std::string target(buffer.data(), length);
    const std::size_t slash = target.rfind('/');
    if (target.front() != '/' || slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : target.substr(0, slash);
  }
  return {};
}

}  // namespace quorvane
