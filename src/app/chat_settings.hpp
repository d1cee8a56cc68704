#pragma once
// The [Chat] section of the settings file: whether players' text that starts
// with the prefix is a command to the server, and the password hashes of the
// moderators' and the admins' logins. The keys, their ranges, defaults and
// help are rows of the settings table (setting_table.hpp).
//
// Any thread (plain values).

#include <chrono>
#include <optional>
#include <string>

namespace quorvane {

inline constexpr const char kChatSection[] = "Chat";

struct ChatSettings {
  bool commands = false;  // text that starts with the prefix is a command
  // What a command starts with: not empty, never '/' (the client's own quit
  // request starts with it).
  std::string prefix = "!";
  std::string admin_password_hash;      // from --hash-password; empty: no admin login
  std::string moderator_password_hash;  // from --hash-password; empty: no moderator login
  // The penalty time after the first wrong password and its cap (not keys:
  // tests shorten them); nothing: the status page's.
  std::optional<std::chrono::milliseconds> auth_delay;
  std::optional<std::chrono::milliseconds> auth_delay_cap;
};

// Why text cannot be a command prefix ("" when it can). Pure.
std::string PrefixRefusal(const std::string& prefix);
// The prefix (UTF-8) as the game's texts carry it, in Windows-1252; "!" for
// one PrefixRefusal refuses (the settings never pass one on: a last guard).
// Pure.
std::string GamePrefix(const std::string& prefix);

}  // namespace quorvane
