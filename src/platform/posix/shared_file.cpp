// Safe replacement and locking of shared files on POSIX systems.

#include "platform/shared_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

constexpr int kMaxLinks = 40;

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes data to a new file beside path and renames it over path. old is the
// stat of the file being replaced (owner and mode are carried over), or null
// for a new file (mode 0666 less the umask). False when any step fails; the
// temporary file is then removed.
bool ReplaceByRename(const std::string& path, std::string_view data, const struct stat* old) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string temp =
        path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    bool ok = true;
    if (old != nullptr) {
      // Owner first: changing it may clear set-id bits that fchmod then sets.
      // Only root can give the file away; anyone else keeps the new file's
      // owner, which is then the writer's own.
      [[maybe_unused]] const int chown_result = ::fchown(fd, old->st_uid, old->st_gid);
      ok = ::fchmod(fd, old->st_mode & 07777) == 0;
    }
    ok = WriteAll(fd, data) && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
  }
  return false;
}

// Rewrites path in place (creating it when missing). A failure midway may
// leave a mix of old and new bytes; used only when a rename is impossible.
bool RewriteInPlace(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && WriteAll(fd, data) &&
            ::ftruncate(fd, static_cast<off_t>(data.size())) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok;
}

}  // namespace

std::string FollowLinks(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return current;
    std::string target(buffer.data(), static_cast<std::size_t>(n));
    if (target.front() != '/') {
      const std::size_t slash = current.rfind('/');
      if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
    }
    current = std::move(target);
  }
  return current;
}

bool ReplaceFileContents(const std::string& path, std::string_view data) {
  const std::string target = FollowLinks(path);
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return false;  // a loop of links, a folder we cannot search
  if (exists && !S_ISREG(st.st_mode)) return false;
  // A rename would split a hard link: such a file is rewritten in place.
  if (!(exists && st.st_nlink > 1) && ReplaceByRename(target, data, exists ? &st : nullptr)) {
    return true;
  }
  return RewriteInPlace(target, data);
}

FileLock::FileLock(const std::string& path, std::chrono::milliseconds wait) {
  constexpr int kFlags = O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = ::open(path.c_str(), O_RDWR | kFlags, 0666);
  // Another user's lock file may be readable only; flock needs no more.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | kFlags, 0666);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  handle_ = fd;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      state_ = State::kHeld;
      return;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) return;  // kUnavailable
    if (std::chrono::steady_clock::now() >= deadline) {
      state_ = State::kBusy;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

FileLock::~FileLock() {
  if (handle_ < 0) return;
  const int fd = static_cast<int>(handle_);
  if (state_ == State::kHeld) ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace quorvane
