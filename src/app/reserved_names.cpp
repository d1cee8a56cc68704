/*
 * Parses the RESERVED setting into ReservedName entries and looks a player's name up among them.
 * ParseReservedNames decides once whether the whole text is UTF-8, splits it on ';', and hands
 * each entry to ReadEntry. ReadEntry keeps the name in two forms, checks it, and splits who may
 * use it on ','. The first bad entry throws away every name read so far and gives its reason.
 * FindReserved folds a player's name and compares it with each entry's folded key; Allows then
 * decides by role or by address.
 */
#include "app/reserved_names.hpp"

#include <algorithm>
#include <cctype>

#include "protocol/code_page.hpp"
#include "protocol/name_fold.hpp"
#include "protocol/registration.hpp"

namespace quorvane {

namespace {

// Only spaces and tabs count as blanks here; any other character stays part of the text.
std::string_view Trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The parts of text between separators (empty parts included).
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    // Each part is trimmed. For example, "A@admin; ;B@admin" gives three parts, the middle one
    // empty, and an empty text gives one empty part.
    parts.push_back(Trimmed(text.substr(0, at)));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool IsUtf8(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char next = NextUtf8(text);
    // A length of 0 marks bytes that are not valid UTF-8; one such sequence makes the whole text
    // count as Windows-1252.
    if (next.length == 0) return false;
    text.remove_prefix(next.length);
  }
  return true;
}

std::string Lower(std::string_view word) {
  std::string lower(word);
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Reads one entry "NAME@WHO,WHO" into names; returns why not, or "".
std::string ReadEntry(std::string_view entry, bool utf8, std::vector<ReservedName>& names) {
  const std::size_t at = entry.find('@');
  const std::string quoted = "'" + std::string(entry) + "'";
  if (at == std::string_view::npos) return quoted + " names nobody who may use it (NAME@WHO)";
  const std::string_view written = Trimmed(entry.substr(0, at));
  if (written.empty()) return quoted + " has no name before @";
  // The Windows-1252 form is what gets its length checked and folded; the UTF-8 form is kept for
  // messages and rows.
  const std::string cp1252 = utf8 ? Utf8ToCp1252(written) : std::string(written);
  const std::string name = utf8 ? std::string(written) : Cp1252ToUtf8(written);
  // The limit counts Windows-1252 bytes and leaves room for the terminating zero, so the longest
  // allowed name is kNameLength - 1 bytes.
  if (cp1252.size() >= registration::kNameLength) {
    return "'" + name + "' is longer than a game name (" +
           std::to_string(registration::kNameLength - 1) + " characters)";
  }
  std::string folded = FoldName(cp1252);
  if (folded.empty()) return "'" + name + "' is blank once blanks and invisible characters go";
  // Duplicates are compared by folded key, so two spellings that fold alike are refused instead of
  // one hiding the other.
  for (const ReservedName& before : names) {
    if (before.folded() == folded) {
      return "'" + before.name() + "' and '" + name + "' are one name";
    }
  }
  std::vector<AddressRange> ranges;
  std::optional<Role> role;
  for (const std::string_view who : Split(entry.substr(at + 1), ',')) {
    if (who.empty()) return quoted + " names nobody who may use it (NAME@WHO)";
    const std::string word = Lower(who);
    std::optional<Role> named;
    if (word == "admin") named = Role::kAdmin;
    if (word == "moderator") named = Role::kModerator;
    if (named) {
      // When both roles are named, std::min keeps the lesser one. Because AllowsRole tests role >=
      // role_, that opens the name to the wider group.
      role = role ? std::min(*role, *named) : *named;
    } else if (const auto range = ParseAddressRange(who)) {
      ranges.push_back(*range);
    } else {
      return "'" + std::string(who) + "' in " + quoted +
             " is not an address (a.b.c.d[/n]), admin or moderator";
    }
  }
  // An entry with only roles has no ranges, and one with only addresses has no role.
  names.emplace_back(name, std::move(folded), std::move(ranges), role);
  return "";
}

}  // namespace

ReservedName::ReservedName(std::string name, std::string folded, std::vector<AddressRange> ranges,
                           std::optional<Role> role)
    : name_(std::move(name)), folded_(std::move(folded)), ranges_(std::move(ranges)), role_(role) {}

bool ReservedName::Allows(std::uint32_t address, Role role) const {
  // Either the role or any one listed range is enough.
  return AllowsRole(role) || std::any_of(ranges_.begin(), ranges_.end(),
                                         [address](const auto& r) { return r.Contains(address); });
}

ReservedParse ParseReservedNames(std::string_view text) {
  ReservedParse parsed;
  const bool utf8 = IsUtf8(text);
  for (const std::string_view entry : Split(text, ';')) {
    // A trailing ';' or an empty text yields no names and an empty why_not.
    if (entry.empty()) continue;  // "A@admin;" or an empty text
    if (std::string why = ReadEntry(entry, utf8, parsed.names); !why.empty()) {
      // The first failure returns no names at all, not just the ones before the bad entry.
      return {{}, std::move(why)};
    }
  }
  return parsed;
}

const ReservedName* FindReserved(const std::vector<ReservedName>& names, std::string_view cp1252) {
  // With nothing reserved, the player's name is never folded.
  if (names.empty()) return nullptr;  // nothing reserved: the name is not read
  // The name is cut at its first zero byte; with no zero byte, find returns npos and the whole
  // view is folded.
  const std::string folded = FoldName(cp1252.substr(0, cp1252.find('\0')));
  for (const ReservedName& name : names) {
    if (name.folded() == folded) return &name;
  }
  return nullptr;
}

}  // namespace quorvane
