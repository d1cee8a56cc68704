#include "platform/process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace quorvane::platform {
namespace {

std::chrono::nanoseconds FromTimeval(const timeval& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
}

// Seconds since 1970 at which the system booted ("btime" in /proc/stat), or -1.
long long BootTime() {
  std::FILE* f = std::fopen("/proc/stat", "r");
  if (f == nullptr) return -1;
  long long boot = -1;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "btime %lld", &boot) == 1) break;
  }
  std::fclose(f);
  return boot;
}

// Clock ticks after boot at which this process started (field 22 of
// /proc/self/stat), or -1.
long long StartTicks() {
  std::FILE* f = std::fopen("/proc/self/stat", "r");
  if (f == nullptr) return -1;
  char buffer[1024];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[n] = '\0';
  // The command name (field 2) may hold spaces and parentheses: the fields
  // after it start behind the last ')'.
  const char* p = std::strrchr(buffer, ')');
  if (p == nullptr) return -1;
  long long ticks = -1;
  // Fields 3..21 are skipped, field 22 is read.
  if (std::sscanf(
          p + 1,
          " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %lld",
          &ticks) != 1) {
    return -1;
  }
  return ticks;
}

std::chrono::system_clock::time_point AskStartTime() {
  const long long boot = BootTime();
  const long long ticks = StartTicks();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || ticks < 0 || hz <= 0) return std::chrono::system_clock::now();
  const auto since_boot =
      std::chrono::duration<double>(static_cast<double>(ticks) / static_cast<double>(hz));
  return std::chrono::system_clock::time_point(std::chrono::seconds(boot)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot);
}

}  // namespace

std::chrono::nanoseconds ProcessCpuTime() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::chrono::nanoseconds(0);
  return FromTimeval(usage.ru_utime) + FromTimeval(usage.ru_stime);
}

std::uint64_t ResidentMemoryBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int fields = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (fields != 2 || page <= 0) return 0;
  return resident * static_cast<unsigned long long>(page);
}

std::chrono::system_clock::time_point ProcessStartTime() {
  static const std::chrono::system_clock::time_point start = AskStartTime();
  return start;
}

std::uint64_t OpenHandleCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;  // skips "." and ".."
  }
  ::closedir(dir);
  // The directory's own descriptor was open while it was read.
  return count > 0 ? count - 1 : 0;
}

}  // namespace quorvane::platform
