/*
 * Rebuilds three sections of a roff man page from the program's own tables and splices them into a
 * page given as text. Synopsis, Options and Commands each walk one source: the settings table
 * (skipping hidden rows and rows without a flag), the action flags, or the operator command rows.
 * Each builds roff markup, with ManFlag and RoffText doing all the escaping.
 * WithGeneratedManSections locates each heading with Section and replaces that span, in the order
 * SYNOPSIS, OPTIONS, COMMANDS. If any heading is missing, it returns the original page and drops
 * replacements already made.
 */
#include "ui/console/man_page.hpp"

#include <optional>
#include <vector>

#include "app/commands.hpp"
#include "app/setting_table.hpp"
#include "ui/console/options.hpp"

namespace quorvane {
namespace {

// "\fB\-\-max\-lag\fR \fISECONDS\fR"
std::string ManFlag(const char* flag, const char* value_name) {
  // A switch passes nullptr for value_name and gets only the bold flag, with no trailing space.
  std::string text = "\\fB" + RoffText(flag) + "\\fR";
  if (value_name != nullptr) text += " \\fI" + RoffText(value_name) + "\\fR";
  return text;
}

std::string Synopsis() {
  // Hidden rows and rows without a flag are left out of both the synopsis and the options list, so
  // the two sections always name the same value flags.
  std::vector<std::string> items;
  for (const SettingRow& row : SettingTable()) {
    if (!row.hidden && row.flag) items.push_back("[" + ManFlag(row.flag, row.value_name) + "]");
  }
  for (const ActionFlag& flag : ActionFlags()) {
    // Only the first spelling goes into the synopsis, so --help shows as "[--help]" here and as
    // "--help, -h" under OPTIONS.
    items.push_back("[" + ManFlag(flag.spellings.front(), nullptr) + "]");
  }
  // Two items a line keep the source readable; man fills the lines anyway.
  std::string text = ".SH SYNOPSIS\n.B quorvane-server\n";
  // A newline follows every second item and the last one, and a space follows the others. With
  // five items, items 0 and 1 share a line, 2 and 3 the next, and 4 ends alone.
  for (std::size_t i = 0; i < items.size(); ++i) {
    text += items[i] + ((i % 2 == 1 || i + 1 == items.size()) ? "\n" : " ");
  }
  return text;
}

std::string Options() {
  std::string text =
      ".SH OPTIONS\n"
      "A flag wins over the settings-file key named beside it, for this run only\n"
      "(the file is not written).\n";
  for (const SettingRow& row : SettingTable()) {
    if (row.hidden || !row.flag) continue;
    // Each entry is a roff tagged paragraph: the .TP line, then the tag line with the flag, then
    // the help text as the paragraph body.
    text +=
        ".TP\n" + ManFlag(row.flag, row.value_name) + "\n" + RoffText(SettingHelpText(row)) + "\n";
  }
  for (const ActionFlag& flag : ActionFlags()) {
    std::string spellings;
    // Spellings are joined with ", ", and the separator is skipped only while the string is still
    // empty.
    for (const char* spelling : flag.spellings)
      spellings += (spellings.empty() ? "" : ", ") + ManFlag(spelling, nullptr);
    text += ".TP\n" + spellings + "\n" + RoffText(flag.help) + "\n";
  }
  return text;
}

std::string Commands() {
  std::string text =
      ".SH COMMANDS\n"
      "One command a line on standard input; each answers in one line or more.\n";
  for (const CommandRow& row : OperatorCommands()) {
    std::string usage = "\\fB" + RoffText(Usage(row)) + "\\fR";
    // Aliases follow the usage on the same tag line, each in bold and separated by ", ".
    for (const auto& alias : row.aliases) usage += ", \\fB" + RoffText(alias) + "\\fR";
    text += ".TP\n" + usage + "\n" + RoffText(row.help) + "\n";
  }
  return text;
}

// Where the section headed `heading` starts and where the next one starts.
std::optional<std::pair<std::size_t, std::size_t>> Section(const std::string& page,
                                                           const std::string& heading) {
  // The match includes the trailing newline, so ".SH SYNOPSIS" does not match a longer heading
  // line that merely starts with those words.
  const std::size_t start = page.find(heading + "\n");
  if (start == std::string::npos) return std::nullopt;
  // A section with no later ".SH" is not found, so COMMANDS can only be replaced when some section
  // follows it.
  const std::size_t end = page.find("\n.SH ", start);
  if (end == std::string::npos) return std::nullopt;
  // The end is one past the newline before the next heading, so replacing [start, end) keeps the
  // next ".SH" line whole; each generated text ends in "\n" for that reason.
  return std::make_pair(start, end + 1);
}

}  // namespace

// Hyphens become "\-" and backslashes become "\e". A '.' or '\'' at the very start, or right after
// a newline already copied to out, gets "\&" first so roff does not read the line as a request.
// For example, ".x-y" becomes "\&.x\-y".
std::string RoffText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '-') {
      out += "\\-";
    } else if (c == '\\') {
      out += "\\e";
    } else {
      if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) out += "\\&";
      out += c;
    }
  }
  return out;
}

std::string WithGeneratedManSections(const std::string& page) {
  // The replacements are made on a copy, so a failure partway returns the untouched input rather
  // than a half-updated page.
  std::string result = page;
  const std::pair<const char*, std::string> parts[] = {
      {".SH SYNOPSIS", Synopsis()}, {".SH OPTIONS", Options()}, {".SH COMMANDS", Commands()}};
  for (const auto& [heading, text] : parts) {
    // Each search runs on the already-modified result, because earlier replacements shift the
    // offsets of later sections.
    const auto span = Section(result, heading);
    if (!span) return page;
    result.replace(span->first, span->second - span->first, text);
  }
  return result;
}

}  // namespace quorvane
