#pragma once
// Files that people edit by hand and programs rewrite (the settings file, the
// ban file): replacing their contents safely, and a lock that writers in
// several processes take around a read-change-write.
//
// Thread rule: every function may be called from any thread; a FileLock is
// used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

// The file that path names once symbolic links at its end are followed (a
// relative link is read from the link's folder; a chain of links is followed
// to its end, at most 40 links). The path itself when it is no link.
// Windows: the final path of an existing file, else the path itself.
std::string FollowLinks(const std::string& path);

// Replaces the contents of the file at path with data, creating it when
// missing. False when nothing could be written.
// - A symbolic link at path is followed: the file it names is replaced and
//   the link stays a link.
// - The bytes go to a temporary file with a unique name in the target's
//   folder, created exclusively (never through a link planted at its name),
//   then renamed over the target: a reader or a crash sees the old file or
//   the new one, never a mix. A failed write removes its temporary file.
// - The target's mode (Windows: attributes and access rules) is kept, and on
//   POSIX its owner where the writer may set it; a new file gets the
//   defaults (POSIX: 0666 less the umask).
// - POSIX: when no rename is possible (a hard-linked file, or a writable
//   file in a read-only folder) the file is rewritten in place instead.
// - Not a regular file (a folder, a FIFO): refused.
// Two writers of one file lose each other's changes unless they hold a
// FileLock around their read-change-write.
bool ReplaceFileContents(const std::string& path, std::string_view data);

// An exclusive lock on a lock file, between processes and between holders in
// one process (POSIX: flock; Windows: LockFileEx). The lock file is created
// when missing (never through a symbolic link at its name) and left in
// place; it holds no data. Released by the destructor.
class FileLock {
 public:
  enum class State {
    kHeld,         // this object holds the lock
    kBusy,         // someone else held it for the whole wait
    kUnavailable,  // the lock file cannot be opened or created
  };
  // Opens the lock file at path and waits up to `wait` for its lock.
  FileLock(const std::string& path, std::chrono::milliseconds wait);
  // Releases the lock (when held) and closes the file.
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // What the constructor achieved.
  State state() const { return state_; }

 private:
  std::intptr_t handle_ = -1;  // POSIX descriptor or Windows HANDLE; -1: none
  State state_ = State::kUnavailable;
};

}  // namespace quorvane
