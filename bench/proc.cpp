// /proc and getrusage readers for the load generator.
#include "proc.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace loadgen {

namespace {

// utime + stime from a stat file of /proc, in seconds; nullopt when unreadable.
std::optional<double> stat_cpu_s(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string f;
  u64 utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {  // field 3 is the state letter
    if (i == 14) utime = std::stoull(f);
    if (i == 15) {
      stime = std::stoull(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

// utime + stime of a process, in seconds; nullopt when unreadable.
std::optional<double> process_cpu_s(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return stat_cpu_s("/proc/" + std::to_string(pid) + "/stat");
}

std::map<pid_t, double> thread_cpu_s(pid_t pid) {
  std::map<pid_t, double> out;
  if (pid <= 0) return out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (const auto cpu = stat_cpu_s(entry.path().string() + "/stat"))
      out[static_cast<pid_t>(std::stol(name))] = *cpu;
  }
  return out;
}

// VmRSS of a process in KiB; -1 when unreadable.
long resident_kib(pid_t pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Time this thread has spent runnable but waiting for a CPU (run_delay), in ns.
// It grows while another process holds the core, and also when the thread was
// woken onto a virtual CPU that the host had stopped.
u64 run_queue_wait_ns() {
  static const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  std::array<char, 128> b{};
  if (fd < 0 || pread(fd, b.data(), b.size() - 1, 0) <= 0) return 0;
  unsigned long long run = 0, wait = 0;
  if (std::sscanf(b.data(), "%llu %llu", &run, &wait) != 2) return 0;
  return wait;
}

double self_cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

}  // namespace loadgen
