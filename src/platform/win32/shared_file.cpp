// Safe replacement and locking of shared files on Windows.

#include <windows.h>

#include "platform/shared_file.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

// handle_ holds the HANDLE's bits as an integer; this turns them back into a HANDLE.
HANDLE AsHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// WriteFile takes a DWORD count, so data goes out in pieces of at most 1 GiB. A write that reports
// 0 bytes counts as a failure, which also keeps the loop from spinning.
bool WriteAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, data.data(), chunk, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::string FollowLinks(const std::string& path) {
  // The file is opened with no access rights, only to ask for its final path. It shares
  // everything, so no other user of the file is blocked.
  const HANDLE file =
      CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return path;
  std::vector<char> buffer(MAX_PATH + 1);
  DWORD n = GetFinalPathNameByHandleA(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      FILE_NAME_NORMALIZED);
  // When the buffer is too small, the call returns the size it needs, so one retry at that size
  // follows.
  if (n >= buffer.size()) {
    buffer.resize(n + 1);
    n = GetFinalPathNameByHandleA(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED);
  }
  CloseHandle(file);
  // Any failure leaves the path exactly as given.
  if (n == 0 || n >= buffer.size()) return path;
  std::string final_path(buffer.data(), n);
  // "\\?\C:\folder\file" -> "C:\folder\file"; a network path keeps its form.
  if (final_path.rfind("\\\\?\\", 0) == 0 && final_path.rfind("\\\\?\\UNC\\", 0) != 0) {
    final_path.erase(0, 4);
  }
  return final_path;
}

bool ReplaceFileContents(const std::string& path, std::string_view data) {
  // The counter is shared by every call in the process, so two threads replacing the same file
  // pick different temporary names.
  static std::atomic<unsigned> counter{0};
  const std::string target = FollowLinks(path);
  const DWORD attributes = GetFileAttributesA(target.c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  // A directory at the target is refused. A target that does not exist is created by the move
  // below.
  if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  // A retry happens only when the temporary name is already taken; any other failure ends the call
  // at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string temp = target + ".tmp" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(counter.fetch_add(1));
    // CREATE_NEW fails on any name that exists, a link included.
    const HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return false;
    }
    const bool written = WriteAll(file, data);
    // Both writing and closing must succeed before the temporary file takes the target's place.
    if (CloseHandle(file) && written) {
      // ReplaceFile keeps the target's attributes and access rules.
      if (exists && ReplaceFileA(target.c_str(), temp.c_str(), nullptr,
                                 REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
        return true;
      }
      // This is also the path taken when ReplaceFileA fails. MOVEFILE_REPLACE_EXISTING overwrites
      // an existing target but does not keep its attributes.
      if (MoveFileExA(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    }
    // Any failure after the temporary file was created deletes it, so none is left beside the
    // target.
    DeleteFileA(temp.c_str());
    return false;
  }
  return false;
}

// Takes an exclusive lock on the file's first byte, creating the file if it is missing.
// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than what it points to.
FileLock::FileLock(const std::string& path, std::chrono::milliseconds wait) {
  const HANDLE file =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  handle_ = reinterpret_cast<std::intptr_t>(file);
  // With a wait of zero, a single try is made, and a lock held elsewhere gives kBusy.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED at{};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      state_ = State::kHeld;
      return;
    }
    // Only ERROR_LOCK_VIOLATION means another holder. Any other error leaves state_ as it was, and
    // the handle stays for the destructor to close.
    if (GetLastError() != ERROR_LOCK_VIOLATION) return;  // kUnavailable
    if (std::chrono::steady_clock::now() >= deadline) {
      state_ = State::kBusy;
      return;
    }
    // Polls every 10 ms until the deadline passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Unlocks only a lock this object holds, and closes the handle whenever one was opened, busy or
// not.
FileLock::~FileLock() {
  if (handle_ == -1) return;
  const HANDLE file = AsHandle(handle_);
  if (state_ == State::kHeld) {
    OVERLAPPED at{};
    UnlockFileEx(file, 0, 1, 0, &at);
  }
  CloseHandle(file);
}

}  // namespace quorvane
