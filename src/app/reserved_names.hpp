#pragma once
// Reserved names: names that only some may play under, so that nobody can
// pass for the host or a moderator by taking their name. The settings
// file's [Access] RESERVED holds them on one line:
//
//   RESERVED=Admin@127.0.0.1,10.0.0.0/8; Mod@moderator; Host@admin
//
// Entries are separated by ';'; each is a name, '@', and who may use it,
// separated by ',': IPv4 addresses or networks (ADDRESS[/BITS]) and the
// roles `moderator` and `admin` (a player logged in with `!login` in that
// role or above). Blanks around each part do not count; a name may hold
// inner blanks but no ';' or '@'. The value is read as UTF-8 when it is
// valid UTF-8, else as Windows-1252 bytes. Names are compared folded
// (FoldName): a reserved name also covers every name that folds like it.
//
// Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_engine.hpp"
#include "server/ban_list.hpp"

namespace quorvane {

// One reserved name and who may use it.
class ReservedName {
 public:
  // name: as the settings write it (UTF-8); folded: its FoldName key.
  ReservedName(std::string name, std::string folded, std::vector<AddressRange> ranges,
               std::optional<Role> role);
  // The name as written in the settings (UTF-8), for rows and answers.
  const std::string& name() const { return name_; }
  // Its folded key.
  const std::string& folded() const { return folded_; }
  // True when a player from address (host order) logged in as role may use it.
  bool Allows(std::uint32_t address, Role role) const;
  // True when the role alone opens it (role or above), whatever the address.
  bool AllowsRole(Role role) const { return role_ && role >= *role_; }

 private:
  std::string name_;
  std::string folded_;
  std::vector<AddressRange> ranges_;
  std::optional<Role> role_;  // the least role that may use it; none: addresses only
};

// The names read from the setting's text, or why it cannot be read.
struct ReservedParse {
  std::vector<ReservedName> names;
  std::string why_not;  // "": read (no names for an empty text)
};
ReservedParse ParseReservedNames(std::string_view text);

// The reserved entry whose folded key a player's name (Windows-1252 bytes
// up to its zero byte) folds to, or null.
const ReservedName* FindReserved(const std::vector<ReservedName>& names, std::string_view cp1252);

}  // namespace quorvane
