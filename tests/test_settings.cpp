// The settings file: private-profile reads and writes, and the settings path.
//
// The read-back cases run on every platform, on Windows against the system's
// own profile functions, so both implementations answer to one table. Checks
// of exact file bytes after a write are POSIX-only: Windows may reformat the
// whole file on a write, the POSIX implementation changes only what it must.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "platform/exe_dir.hpp"
#include "platform/profile.hpp"

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
class ProfileFileTest : public ::testing::Test {
 protected:
  // Builds a name from the steady-clock count, a random_device draw and the attempt number.
  // create_directory reports false when the path already exists, so a collision only moves on to
  // the next attempt. After 100 failures dir_ stays empty and the assertion stops the test.
  void SetUp() override {
    std::random_device random;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      const fs::path candidate =
          fs::temp_directory_path() / ("quorvane-settings-" + std::to_string(now) + "-" +
                                       std::to_string(random()) + "-" + std::to_string(attempt));
      std::error_code error;
      // The error_code overload keeps a failed creation from throwing, so the loop can try again.
      if (fs::create_directory(candidate, error)) dir_ = candidate;
    }
    ASSERT_FALSE(dir_.empty());
  }

  // The tests strip permissions from files and from the directory itself, so owner rights are
  // restored first, or remove_all could fail to delete them. Only the directory and its direct
  // entries are touched, because the tests change nothing deeper.
  void TearDown() override {
    // An empty dir_ means SetUp created nothing, so there is nothing to remove.
    if (dir_.empty()) return;
    std::error_code error;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, error);
    for (const auto& entry : fs::directory_iterator(dir_, error)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    // Errors are swallowed through error_code, so cleanup never throws out of TearDown.
    fs::remove_all(dir_, error);
  }

  // Path of a file in the scratch directory.
  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  // Binary mode writes "\r\n", NUL and every other byte exactly as given, with no newline
  // translation. The ASSERT inside this helper returns only from the helper, not from the calling
  // test.
  static void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(fs::path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
  }

  // Reads the whole file in binary mode, so the POSIX byte checks compare CR bytes and NULs
  // exactly.
  static std::string ReadBytes(const std::string& path) {
    std::ifstream in(fs::path(path), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  // Empty until SetUp creates the directory; TearDown treats empty as nothing to clean.
  fs::path dir_;
};

#ifndef _WIN32
// The user and group that permission checks run as when the tests run as
// root (root reads and writes any file, so those checks need someone else).
constexpr uid_t kUnprivilegedUser = 65534;   // nobody
constexpr gid_t kUnprivilegedGroup = 65534;  // nogroup

// As root: gives these paths to the unprivileged user, so that it owns the
// scratch directory and files as the test's own user otherwise would.
void HandOver(const std::vector<std::string>& paths) {
  // Without root, the test's own user already owns the paths, so nothing needs handing over.
  if (::geteuid() != 0) return;
  for (const std::string& path : paths) {
    // Both the directory and the file are handed over, so the child after setuid is their owner
    // and only the owner permission bits decide access, as in a non-root run.
    ASSERT_EQ(::chown(path.c_str(), kUnprivilegedUser, kUnprivilegedGroup), 0) << path;
  }
}

// Runs body in a child process that cannot override file permissions: as
// root the child first drops to the unprivileged user (no supplementary
// groups, no capabilities left); otherwise it runs as the caller. Returns
// body's text, or a text saying why the child could not run it, so that a
// missing prerequisite fails the test instead of skipping it.
std::string InUnprivilegedChild(const std::function<std::string()>& body) {
  int pipe_fds[2];
  // The pipe carries body's text from the child back to the parent.
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string result;
    // The order matters: supplementary groups and the group must be changed while still root,
    // because after setuid to another user the process may no longer change them.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedGroup) != 0 ||
                             ::setuid(kUnprivilegedUser) != 0)) {
      result = "could not drop root privileges";
    } else if (::geteuid() == 0) {
      result = "still root";
    } else {
      result = body();
    }
    const char* p = result.data();
    std::size_t left = result.size();
    // write may accept only part of the text, so the loop continues from where it stopped. It
    // gives up on an error and leaves the text short.
    while (left > 0) {
      const ssize_t n = ::write(pipe_fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // read returns end-of-file only after the child exits. That works because the parent closed its
  // own write end first; otherwise this loop would block forever.
  std::string result;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    result.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crash or non-zero exit in the child, such as a fault inside body, is reported as text that
  // holds whatever output arrived, so the comparison in the test fails.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + result;
  return result;
}
#endif

// --- Reads -----------------------------------------------------------------

struct ReadCase {
  const char* name;
  // A std::string rather than a char pointer, so a file with an embedded NUL (the s-suffixed
  // literal) keeps every byte.
  std::string file;
  const char* section;
  const char* key;
  std::string expected;
};

// Each case gets its own file, read0.ini, read1.ini and so on, so no case sees another's bytes.
// Reads use an empty default, so anything not found comes back as "".
TEST_F(ProfileFileTest, ReadsFollowTheProfileRules) {
  // 150 characters is longer than the read buffer keeps; the case expects only the first 99.
  const std::string long_value(150, '7');
  const ReadCase cases[] = {
      {"crlf file", "[Settings]\r\nPORT=5150\r\nMAXUSERS=16\r\n", "Settings", "MAXUSERS", "16"},
      {"lf file, no final break", "[Settings]\nPORT=5150", "Settings", "PORT", "5150"},
      {"letters unchanged", "[Settings]\nPORT=12ab\n", "Settings", "PORT", "12ab"},
      {"names ignore case", "[settings]\nport=7\n", "Settings", "PORT", "7"},
      {"blanks around names and value", "[  Settings\t]\n  PORT \t=  7 9 \t\n", "Settings", "PORT",
       "7 9"},
      {"double quotes stripped", "[Settings]\nPORT=\"42\"\n", "Settings", "PORT", "42"},
      {"single quotes stripped", "[Settings]\nPORT= ' 42 ' \n", "Settings", "PORT", " 42 "},
      {"unmatched quotes kept", "[Settings]\nPORT=\"42'\n", "Settings", "PORT", "\"42'"},
      {"inner quotes kept", "[Settings]\nPORT=4\"2\n", "Settings", "PORT", "4\"2"},
      {"lone quote kept", "[Settings]\nPORT=\"\n", "Settings", "PORT", "\""},
      {"semicolon belongs to the value", "[Settings]\nPORT=5150 ; old\n", "Settings", "PORT",
       "5150 ; old"},
      {"commented-out key skipped", "[Settings]\n;PORT=1\nPORT=2\n", "Settings", "PORT", "2"},
      {"blank lines inside the section", "[Settings]\n\nPORT=1\n\n\nMAXUSERS=3\n", "Settings",
       "MAXUSERS", "3"},
      {"empty value", "[Settings]\nPORT=\nMAXUSERS=3\n", "Settings", "PORT", ""},
      {"key without '='", "[Settings]\nPORT\n", "Settings", "PORT", ""},
      {"missing key", "[Settings]\nMAXUSERS=3\n", "Settings", "PORT", ""},
      {"missing section", "[Other]\nPORT=1\n", "Settings", "PORT", ""},
      {"key before any section", "PORT=1\n[Settings]\n", "Settings", "PORT", ""},
      {"key in the next section", "[Settings]\nPORT=1\n[Other]\nMAXUSERS=2\n", "Settings",
       "MAXUSERS", ""},
      {"other section read", "[Settings]\nPORT=1\n[Other]\nMAXUSERS=2\n", "Other", "MAXUSERS", "2"},
      {"first same-named section wins", "[Settings]\nPORT=1\n[Settings]\nPORT=3\n", "Settings",
       "PORT", "1"},
      {"second same-named section unseen", "[Settings]\nPORT=1\n[Settings]\nMAXUSERS=9\n",
       "Settings", "MAXUSERS", ""},
      {"150 characters cut to 99", "[Settings]\nPORT=" + long_value + "\n", "Settings", "PORT",
       long_value.substr(0, 99)},
      {"NUL ends the value", "[Settings]\nPORT=12\0 34\n"s, "Settings", "PORT", "12"},
      {"empty file", "", "Settings", "PORT", ""},
      {"utf-8 byte order mark", "\xEF\xBB\xBF[Settings]\nPORT=3\n", "Settings", "PORT", "3"},
  };
  int index = 0;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PathOf("read" + std::to_string(index++) + ".ini");
    WriteBytes(path, c.file);
    // On Windows this runs against the system profile functions, on POSIX against the project's
    // own code, so both must agree with the same expectations.
    EXPECT_EQ(GetProfileString(c.section, c.key, "", kSettingsReadChars, path), c.expected);
  }
}

// buffer_chars counts room for the terminating zero, as the cases show: 4 keeps "abc", 1 keeps
// only the zero and gives "", and 0 also gives "".
struct DefaultCase {
  const char* name;
  std::string default_value;
  std::size_t buffer_chars;
  std::string expected;
};

// The file never exists, so every read falls back to the default, cut to fit the buffer.
TEST_F(ProfileFileTest, MissingFileGivesTheDefaultCutToTheBuffer) {
  const DefaultCase cases[] = {
      {"whole default", "abcdef", 100, "abcdef"},     {"cut to buffer", "abcdef", 4, "abc"},
      {"room for the zero only", "abcdef", 1, ""},    {"no buffer", "abcdef", 0, ""},
      {"trailing blanks dropped", "ab  ", 100, "ab"},
  };
  const std::string path = PathOf("missing.ini");
  for (const DefaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetProfileString("Settings", "PORT", c.default_value, c.buffer_chars, path),
              c.expected);
  }
  // A read of a missing file must never create it.
  EXPECT_FALSE(fs::exists(path));
}

// --- Writes ----------------------------------------------------------------

struct Step {
  // Every Step writes into the Settings section; only the key varies.
  const char* key;  // in section Settings
  std::string value;
};

struct Lookup {
  const char* section;
  const char* key;
  const char* expected;
};

struct WriteCase {
  const char* name;
  std::optional<std::string> initial;  // nullopt: no file yet
  std::vector<Step> steps;             // each is read back right after it
  std::vector<Lookup> after;           // other values read after the last step
  std::string expected_file;           // exact bytes afterwards (POSIX)
};

// Each step is read back at once, the lookups then check that other values were left untouched,
// and on POSIX the exact bytes are compared. For example, in the missing-key case MAXUSERS=8 goes
// right after PORT=1, ahead of the blank line and the comment that come before [Other].
TEST_F(ProfileFileTest, WritesChangeOnlyTheirValue) {
  const WriteCase cases[] = {
      {"first start creates the file",
       std::nullopt,
       {{kPortKey, ""}, {kUsersKey, ""}},
       {},
       "[Settings]\nPORT=\nMAXUSERS=\n"},
      {"typing 1 then 5",
       "[Settings]\nPORT=\nMAXUSERS=\n",
       {{kPortKey, "1"}, {kPortKey, "15"}},
       {{"Settings", "MAXUSERS", ""}},
       "[Settings]\nPORT=15\nMAXUSERS=\n"},
      {"clearing a value keeps CRLF",
       "[Settings]\r\nPORT=5150\r\nMAXUSERS=16\r\n",
       {{kUsersKey, ""}},
       {{"Settings", "PORT", "5150"}},
       "[Settings]\r\nPORT=5150\r\nMAXUSERS=\r\n"},
      {"text stored as typed",
       std::nullopt,
       {{kPortKey, "12ab"}, {kUsersKey, "many users;x"}},
       {},
       "[Settings]\nPORT=12ab\nMAXUSERS=many users;x\n"},
      {"other sections and comments kept",
       "; relay settings\n[Other]\nname = x ; y\n\n[Settings]\n; port below\nPORT = 1\n"
       "MAXUSERS=2\n\n[Tail]\nk=v\n",
       {{kPortKey, "15"}},
       {{"Other", "name", "x ; y"}, {"Settings", "MAXUSERS", "2"}, {"Tail", "k", "v"}},
       "; relay settings\n[Other]\nname = x ; y\n\n[Settings]\n; port below\nPORT = 15\n"
       "MAXUSERS=2\n\n[Tail]\nk=v\n"},
      {"missing key goes to the end of its section",
       "[Settings]\nPORT=1\n\n; next\n[Other]\nx=1\n",
       {{kUsersKey, "8"}},
       {{"Settings", "PORT", "1"}, {"Other", "x", "1"}, {"Other", "MAXUSERS", ""}},
       "[Settings]\nPORT=1\nMAXUSERS=8\n\n; next\n[Other]\nx=1\n"},
      {"names match whatever their case and blanks",
       "[ settings ]\r\n  port = 1\r\n",
       {{kPortKey, "2"}},
       {},
       "[ settings ]\r\n  port = 2\r\n"},
      {"first of two same-named sections",
       "[Settings]\nPORT=1\n[Settings]\nPORT=3\n",
       {{kPortKey, "5"}, {kUsersKey, "4"}},
       {},
       "[Settings]\nPORT=5\nMAXUSERS=4\n[Settings]\nPORT=3\n"},
      {"new section after a last line without break",
       "[Other]\nx=1",
       {{kPortKey, "7"}},
       {{"Other", "x", "1"}},
       "[Other]\nx=1\n\n[Settings]\nPORT=7\n"},
      {"new section in a CRLF file ending in a blank line",
       "[Other]\r\nx=1\r\n\r\n",
       {{kPortKey, "7"}},
       {{"Other", "x", "1"}},
       "[Other]\r\nx=1\r\n\r\n[Settings]\r\nPORT=7\r\n"},
      {"header is the last line", "[Settings]", {{kPortKey, "1"}}, {}, "[Settings]\nPORT=1\n"},
      {"quoted value replaced",
       "[Settings]\nPORT=\"5\"\n",
       {{kPortKey, "6"}},
       {},
       "[Settings]\nPORT=6\n"},
      {"key without '=' gets a value",
       "[Settings]\nPORT\n",
       {{kPortKey, "3"}},
       {},
       "[Settings]\nPORT=3\n"},
  };
  int index = 0;
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PathOf("write" + std::to_string(index++) + ".ini");
    // Without initial bytes no file exists, so the first write must create it.
    if (c.initial) WriteBytes(path, *c.initial);
    for (const Step& step : c.steps) {
      EXPECT_TRUE(WriteProfileString(kSettingsSection, step.key, step.value, path));
      // ReadSetting must return exactly the text just written, even an empty one.
      EXPECT_EQ(ReadSetting(path, step.key), step.value) << step.key;
    }
    for (const Lookup& lookup : c.after) {
      EXPECT_EQ(GetProfileString(lookup.section, lookup.key, "", kSettingsReadChars, path),
                lookup.expected)
          << lookup.section << "/" << lookup.key;
    }
#ifndef _WIN32
    // Skipped on Windows, where a write may reformat the whole file.
    EXPECT_EQ(ReadBytes(path), c.expected_file);
#endif
  }
}

// The window's start: read both values into the fields; setting a field
// writes its text straight back.
TEST_F(ProfileFileTest, StartReadsBothValuesAndWritesThemBack) {
  struct StartCase {
    const char* name;
    std::optional<std::string> initial;
    std::string port;
    std::string users;
  };
  // 'x' repeated 150 times, longer than a read keeps.
  const std::string long_value(150, 'x');
  const StartCase cases[] = {
      {"no file", std::nullopt, "", ""},
      {"both keys", "[Settings]\nPORT=5150\nMAXUSERS=16\n", "5150", "16"},
      {"150-character value", "[Settings]\nPORT=" + long_value + "\nMAXUSERS=4\n",
       long_value.substr(0, 99), "4"},
  };
  int index = 0;
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PathOf("start" + std::to_string(index++) + ".ini");
    if (c.initial) WriteBytes(path, *c.initial);
    // A missing file reads as "" for both keys.
    const std::string port = ReadSetting(path, kPortKey);
    const std::string users = ReadSetting(path, kUsersKey);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(users, c.users);
    // Writing back the values that were just read creates the file when it is missing; in the
    // no-file case the expected bytes are "[Settings]\nPORT=\nMAXUSERS=\n".
    WriteSetting(path, kPortKey, port);
    WriteSetting(path, kUsersKey, users);
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(ReadSetting(path, kPortKey), c.port);
    EXPECT_EQ(ReadSetting(path, kUsersKey), c.users);
#ifndef _WIN32
    EXPECT_EQ(ReadBytes(path), "[Settings]\nPORT=" + c.port + "\nMAXUSERS=" + c.users + "\n");
#endif
  }
}

// --- Files that cannot be used -----------------------------------------------

TEST_F(ProfileFileTest, BinaryFileNeverBreaksReadsOrWrites) {
  // Every byte value from 0 to 255 in order, 64 times over, which makes 16384 bytes with NULs,
  // CRs, LFs and brackets scattered through them.
  std::string junk;
  for (int round = 0; round < 64; ++round) {
    for (int byte = 0; byte < 256; ++byte) junk.push_back(static_cast<char>(byte));
  }
  const std::string path = PathOf("binary.ini");
  WriteBytes(path, junk);
  EXPECT_EQ(ReadSetting(path, kPortKey), "");
  // Even without any readable section the write succeeds, by appending a new one.
  EXPECT_TRUE(WriteProfileString(kSettingsSection, kPortKey, "3", path));
  EXPECT_EQ(ReadSetting(path, kPortKey), "3");
#ifndef _WIN32
  // The junk stays byte for byte. The last byte is not a line break, so "\n" ends that line, then
  // a blank line and the new section follow.
  EXPECT_EQ(ReadBytes(path), junk + "\n\n[Settings]\nPORT=3\n");
#endif
}

// A directory at the settings path reads as missing, the write is refused, and the directory is
// left as it was.
TEST_F(ProfileFileTest, PathThatIsADirectory) {
  const std::string path = PathOf("folder.ini");
  fs::create_directory(path);
  EXPECT_EQ(ReadSetting(path, kPortKey), "");
  EXPECT_FALSE(WriteProfileString(kSettingsSection, kPortKey, "1", path));
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(ProfileFileTest, HugeFile) {
  std::string bytes = "[Settings]\nPORT=5\n";
  // Each filler line is 64 bytes: a semicolon, 62 dashes and a newline, all comment text.
  const std::string filler = ";" + std::string(62, '-') + "\n";
  while (bytes.size() <= 2 * kMaxProfileFileBytes) bytes += filler;
  const std::string path = PathOf("huge.ini");
  WriteBytes(path, bytes);
#ifdef _WIN32
  // The system's functions read any size.
  EXPECT_EQ(ReadSetting(path, kPortKey), "5");
#else
  // Too large to be a settings file: read as missing, never rewritten.
  EXPECT_EQ(ReadSetting(path, kPortKey), "");
  // The write is refused without rewriting anything; the next line checks that the bytes are
  // unchanged.
  EXPECT_FALSE(WriteProfileString(kSettingsSection, kPortKey, "6", path));
  EXPECT_EQ(ReadBytes(path), bytes);
#endif
}

#ifndef _WIN32
// Compiled on POSIX only: it needs chown, fork and mode bits.
TEST_F(ProfileFileTest, UnreadableFileIsLeftAlone) {
  const std::string path = PathOf("locked.ini");
  const std::string bytes = "[Settings]\nPORT=5\n";
  WriteBytes(path, bytes);
  HandOver({dir_.string(), path});
  // With mode none, even the owner cannot read or write. As root, HandOver has already made the
  // unprivileged user the owner, so the child meets the same wall.
  fs::permissions(path, fs::perms::none);
  // Both results are packed into one string, because only text returns from the child.
  const std::string seen = InUnprivilegedChild([&] {
    return "read '" + ReadSetting(path, kPortKey) + "', write " +
           (WriteProfileString(kSettingsSection, kPortKey, "6", path) ? "done" : "refused");
  });
  EXPECT_EQ(seen, "read '', write refused");
  // Read and write rights are given back, so that a non-root parent can check the bytes.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadBytes(path), bytes);
}

TEST_F(ProfileFileTest, ReadOnlyDirectory) {
  const std::string existing = PathOf("existing.ini");
  const std::string fresh = PathOf("fresh.ini");
  WriteBytes(existing, "[Settings]\nPORT=5\n");
  HandOver({dir_.string(), existing});
  // The directory loses write permission, so no new entry can be created in it.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  const std::string seen = InUnprivilegedChild([&] {
    // No file can be created: the write fails silently.
    std::string result = "fresh: write ";
    result += WriteProfileString(kSettingsSection, kPortKey, "1", fresh) ? "done" : "refused";
    // WriteSetting returns nothing, so its failure can only be seen through the exists check
    // below.
    WriteSetting(fresh, kPortKey, "1");
    result += fs::exists(fresh) ? ", created" : ", not created";
    // A writable file in it is rewritten in place.
    result += "; existing: write ";
    // The existing file can still be rewritten although the directory accepts no new entries.
    result += WriteProfileString(kSettingsSection, kPortKey, "6", existing) ? "done" : "refused";
    return result;
  });
  EXPECT_EQ(seen, "fresh: write refused, not created; existing: write done");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(ReadBytes(existing), "[Settings]\nPORT=6\n");
}

// Opening a FIFO that has no writer could block an ordinary reader; the test passes only if both
// calls return.
TEST_F(ProfileFileTest, FifoNeverBlocks) {
  const std::string path = PathOf("pipe.ini");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(ReadSetting(path, kPortKey), "");
  EXPECT_FALSE(WriteProfileString(kSettingsSection, kPortKey, "1", path));
}

TEST_F(ProfileFileTest, RewriteKeepsModeAndLinks) {
  const std::string target = PathOf("target.ini");
  const std::string link = PathOf("link.ini");
  WriteBytes(target, "[Settings]\nPORT=5\n");
  // The mode is set explicitly so the later check does not depend on the umask.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(target, link);
  // A write through the link must change the target and leave the link itself a symbolic link.
  EXPECT_TRUE(WriteProfileString(kSettingsSection, kPortKey, "6", link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadBytes(target), "[Settings]\nPORT=6\n");
  EXPECT_TRUE(WriteProfileString(kSettingsSection, kPortKey, "7", target));
  EXPECT_EQ(ReadBytes(link), "[Settings]\nPORT=7\n");
  // After a rewrite the target keeps exactly the mode set above.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(ProfileFileTest, UnstorableNamesAndValuesAreRefused) {
  const std::string path = PathOf("refused.ini");
  // Each of these could not be read back as the same key and value: an empty key, a key holding
  // '=', a key starting '[' or ';', and values with a line break or a bare CR.
  const Step refused[] = {{"", "1"},   {"A=B", "1"},     {"[X", "1"},
                          {";X", "1"}, {"PORT", "1\n2"}, {"PORT", "1\r"}};
  for (const Step& step : refused) {
    EXPECT_FALSE(WriteProfileString(kSettingsSection, step.key, step.value, path)) << step.key;
  }
  // An empty section name, or one holding ']', could not form a header that reads back as the same
  // section.
  EXPECT_FALSE(WriteProfileString("", kPortKey, "1", path));
  EXPECT_FALSE(WriteProfileString("a]b", kPortKey, "1", path));
  // Every write was refused before touching the disk, so no file was created.
  EXPECT_FALSE(fs::exists(path));
}

// Any text, however mangled: a write is read back, and repeating it changes
// nothing.
TEST(ProfileTextTest, WriteThenReadOnArbitraryText) {
  // Fragments of headers, keys, separators, mixed line breaks, quotes, a NUL and a byte order
  // mark, joined at random into mangled files.
  const char* const tokens[] = {"[",  "]",  "Settings", "settings", "PORT", "MAXUSERS",
                                "=",  "\n", "\r\n",     "\r",       ";",    " ",
                                "\t", "\"", "'",        "x",        "\0",   "\xEF\xBB\xBF"};
  const char* const values[] = {"", "15", "a b", "x;y", "[Settings]", "=="};
  // A fixed seed produces the same 3000 texts on every run, so a failure can be reproduced.
  std::mt19937 random(20240601);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Each text has between 0 and 39 tokens.
    const auto length = random() % 40;
    for (unsigned i = 0; i < length; ++i) {
      const char* token = tokens[random() % std::size(tokens)];
      // As a const char*, the "\0" token reads as an empty string, so it is turned into a one-byte
      // NUL string here.
      text += token[0] == '\0' ? "\0"s : std::string(token);
    }
    const char* key = random() % 2 != 0 ? "PORT" : "MAXUSERS";
    const std::string value = values[random() % std::size(values)];
    // WithValue returns the changed text and FindValue reads it, which tests the text logic
    // without any file.
    const std::string once = profile_detail::WithValue(text, "Settings", key, value);
    ASSERT_EQ(profile_detail::FindValue(once, "Settings", key), value)
        << testing::PrintToString(text);
    // Writing the same value a second time must return the text unchanged.
    ASSERT_EQ(profile_detail::WithValue(once, "Settings", key, value), once)
        << testing::PrintToString(text);
  }
}
#endif

// --- Where the file is -------------------------------------------------------

bool ShiftJisLeadByte(unsigned char byte) {
  // The predicate handed to SettingsPathFromCommandLine: a byte it accepts is taken together with
  // the byte after it, so that byte is never counted as a backslash.
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

struct PathCase {
  const char* name;
  std::string command_line;
  // A nullptr predicate makes every byte stand alone.
  LeadBytePredicate is_lead_byte;
  std::string expected;
};

// Quotes are dropped, and the path keeps everything up to and including the last backslash, even
// one inside an argument: "srv.exe" D:\x\y gives "C:\Relay\srv.exe D:\x\" plus the file name. With
// no backslash at all the result is "".
TEST(SettingsPathTest, FromCommandLine) {
  const PathCase cases[] = {
      {"quoted full path", R"("C:\Relay\srv.exe")", nullptr, R"(C:\Relay\Tarvel-Server.ini)"},
      {"unquoted full path", R"(C:\Relay\srv.exe)", nullptr, R"(C:\Relay\Tarvel-Server.ini)"},
      {"plain arguments", R"("C:\Relay\srv.exe" -x 5)", nullptr, R"(C:\Relay\Tarvel-Server.ini)"},
      {"argument with a backslash", R"("C:\Relay\srv.exe" D:\x\y)", nullptr,
       R"(C:\Relay\srv.exe D:\x\Tarvel-Server.ini)"},
      {"quoted argument ending in a backslash", R"(srv.exe "D:\cfg\")", nullptr,
       R"(srv.exe D:\cfg\Tarvel-Server.ini)"},
      {"quotes everywhere", R"("C:\Re"lay"\srv".exe")", nullptr, R"(C:\Relay\Tarvel-Server.ini)"},
      {"root of the drive", R"("C:\srv.exe")", nullptr, R"(C:\Tarvel-Server.ini)"},
      {"no backslash", "srv.exe -x", nullptr, ""},
      {"empty", "", nullptr, ""},
      {"trail byte 0x5C skipped", "\"C:\\A\\\x95\\.exe\"", ShiftJisLeadByte,
       R"(C:\A\Tarvel-Server.ini)"},
      {"trail byte 0x5C without lead bytes", "\"C:\\A\\\x95\\.exe\"", nullptr,
       "C:\\A\\\x95\\Tarvel-Server.ini"},
      {"trail byte 0x5C in an argument", "C:\\srv.exe \x95\\", ShiftJisLeadByte,
       R"(C:\Tarvel-Server.ini)"},
      {"lead byte as the last byte", "C:\\A\\\x95", ShiftJisLeadByte, R"(C:\A\Tarvel-Server.ini)"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // In the "trail byte 0x5C skipped" case, 0x95 is a lead byte, so the backslash after it
    // belongs to that character and the last real backslash is the one after A.
    EXPECT_EQ(SettingsPathFromCommandLine(c.command_line, c.is_lead_byte), c.expected);
  }
}

TEST(SettingsPathTest, DefaultIsBesideTheExecutable) {
  // ExecutableDirectory must be an absolute path to an existing directory.
  const std::string directory = ExecutableDirectory();
  ASSERT_FALSE(directory.empty());
  EXPECT_TRUE(fs::is_directory(directory)) << directory;
  EXPECT_TRUE(fs::path(directory).is_absolute()) << directory;
  const std::string path = DefaultSettingsPath();
#ifdef _WIN32
  // No trailing separator on Windows, so joining adds exactly one backslash.
  EXPECT_NE(directory.back(), '\\');
  const std::string suffix = "\\Tarvel-Server.ini";
  ASSERT_GT(path.size(), suffix.size());
  EXPECT_EQ(path.substr(path.size() - suffix.size()), suffix);
#else
  // On POSIX only the root "/" may end in a separator.
  EXPECT_TRUE(directory == "/" || directory.back() != '/') << directory;
  // At the root the directory is replaced by "", so the result is "/" plus the name rather than a
  // doubled slash.
  EXPECT_EQ(path, (directory == "/" ? "" : directory) + "/Tarvel-Server.ini");
#endif
}

}  // namespace
}  // namespace quorvane
