// The settings table seen from the console's command line and the docs:
// flags are read over the table with the error lines operators know, --help
// shows every row an operator may set and no other, and every doc that lists
// keys, flags or defaults agrees with the table. (The settings file's side
// is in test_limits.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "app/server_window.hpp"
#include "app/setting_table.hpp"
#include "ui/console/man_page.hpp"
#include "ui/console/options.hpp"
#include "ui/web/status_page.hpp"

namespace quorvane {
namespace {

TEST(ConsoleOptions, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    ConsoleAction action;
    std::string error;
  };
  const Case cases[] = {
      {{}, ConsoleAction::kRun, ""},
      {{"--port", "0", "--users", "254", "--bind", "127.000.0.01"}, ConsoleAction::kRun, ""},
      {{"--max-lag", "fast"},
       ConsoleAction::kRefuse,
       "--max-lag must be a number from 1 to 3600, not 'fast'"},
      {{"--bind", "localhost"},
       ConsoleAction::kRefuse,
       "--bind needs an IPv4 address, not 'localhost'"},
      {{"--status-address", "1.2.3"},
       ConsoleAction::kRefuse,
       "--status-address needs an IPv4 address, not '1.2.3'"},
      {{"--ban-file", ""}, ConsoleAction::kRefuse, "--ban-file needs a file name"},
      {{"--port"}, ConsoleAction::kRefuse, "--port needs a value"},
      {{"--frobnicate", "1"}, ConsoleAction::kRefuse, "unknown option '--frobnicate'"},
      // The file's keys are not flags.
      {{"--PASSWORD_HASH", "x"}, ConsoleAction::kRefuse, "unknown option '--PASSWORD_HASH'"},
      // The first flag that decides, decides.
      {{"--help", "--max-lag", "fast"}, ConsoleAction::kHelp, ""},
      {{"-h"}, ConsoleAction::kHelp, ""},
      {{"--users", "2", "--version"}, ConsoleAction::kVersion, ""},
      {{"--hash-password"}, ConsoleAction::kHashPassword, ""},
      {{"--max-lag", "0", "--help"},
       ConsoleAction::kRefuse,
       "--max-lag must be a number from 1 to 3600, not '0'"},
      // Hidden timings are flags too.
      {{"--ban-check-period", "50", "--stall-time", "100"}, ConsoleAction::kRun, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto options = ConsoleOptions::Parse(c.args);
    EXPECT_EQ(options.action(), c.action);
    EXPECT_EQ(options.error(), c.error);
  }
  SettingValues values;
  ConsoleOptions::Parse(
      std::vector<std::string>{"--bind", "127.000.0.01", "--ban-check-period", "50"})
      .ApplyTo(values);
  EXPECT_EQ(values.limits.bind_address, "127.0.0.1");
  EXPECT_EQ(values.ban_check_period, std::chrono::milliseconds(50));
}

// --help names every flag an operator may set, with its value and default,
// in lines a terminal shows whole; the timings tests shorten are left out.
TEST(ConsoleOptions, HelpComesFromTheTable) {
  const std::string help = UsageText();
  for (const SettingRow& row : SettingTable()) {
    if (!row.flag) continue;
    SCOPED_TRACE(row.flag);
    const std::string shown = "  " + std::string(row.flag) + (row.value_name ? " " : "");
    EXPECT_EQ(help.find(shown) != std::string::npos, !row.hidden);
    if (!row.hidden && row.value_name && !SettingDefault(row).empty()) {
      const auto at = help.find(shown);
      const auto next = help.find("\n  --", at + 1);
      // The entry as one line: wrapped lines joined at a single space.
      std::string entry;
      for (const char c : help.substr(at, next - at)) {
        if (!std::isspace(static_cast<unsigned char>(c)) || entry.empty() || entry.back() != ' ') {
          entry += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
        }
      }
      EXPECT_NE(entry.find("default " + SettingDefault(row)), std::string::npos) << entry;
    }
  }
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
}

// The status page's listener gets its address as the one IPv4 reader reads
// it; text that reader refuses is kept as written, so the listener refuses
// it too (never another address).
TEST(StatusPageAddress, ReadByTheOneReader) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.000.0.01", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"}, {"127.0.0.l", "127.0.0.l"}, {"", ""}};
  for (const auto& [given, listened] : cases) {
    StatusSettings settings;
    settings.address = given;
    EXPECT_EQ(web::ConfigFrom(settings).address, listened) << given;
  }
}

#ifdef QUORVANE_SOURCE_DIR

std::string ReadDoc(const std::string& name) {
  std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A value as a doc writes it ("8 MiB (8388608 bytes)", "3 s", "1700 µs;",
// "1000/s, bursts", "`0.0.0.0`") equals the row's default.
bool SameValue(std::string doc, const SettingRow& row) {
  std::erase(doc, '`');
  doc.erase(
      0, doc.find_first_not_of(' ') == std::string::npos ? doc.size() : doc.find_first_not_of(' '));
  doc = doc.substr(0, std::min(doc.find_first_of(",;)"), doc.find(" (")));
  while (!doc.empty() && (doc.back() == ' ' || doc.back() == '.')) doc.pop_back();
  const std::string def = SettingDefault(row);
  if (doc == def) return true;
  if (row.kind != SettingKind::kNumber || def.empty()) return false;
  std::size_t used = 0;
  double number = 0;
  try {
    number = std::stod(doc, &used);
  } catch (const std::exception&) {
    return false;
  }
  std::string unit = doc.substr(used);
  unit.erase(0, std::min(unit.find_first_not_of(' '), unit.size()));
  unit = unit.substr(0, unit.find(' '));
  const std::string row_unit = row.unit;
  const std::map<std::string, double> scale = {
      {"", 1},
      {"s", row_unit == "milliseconds" ? 1000 : 1},
      {"/s", 1},
      {"messages/s", 1},
      {"ms", row_unit == "microseconds" ? 1000 : 1},
      {"µs", 1},
      {"KiB", 1024},
      {"MiB", 1 << 20},
      {"bytes", 1},
  };
  const auto it = scale.find(unit);
  return it != scale.end() && std::llround(number * it->second) == std::stoll(def);
}

const SettingRow* RowNamed(const std::string& cell) {
  // A flag names one row; a key may be in two sections (PORT): unique only.
  if (const SettingRow* row = FindSettingFlag(cell)) return row;
  const SettingRow* found = nullptr;
  for (const SettingRow& row : SettingTable()) {
    if (row.key && cell == row.key) {
      if (found) return nullptr;
      found = &row;
    }
  }
  return found;
}

// Every Markdown table with a "default" column: a row naming a flag or key
// gives that row's default.
void CheckMarkdownTables(const std::string& doc_name, int& checked) {
  std::istringstream lines(ReadDoc(doc_name));
  constexpr std::size_t kNone = std::string::npos;
  std::size_t default_column = kNone;
  for (std::string line, previous; std::getline(lines, line); previous = line) {
    if (line.empty() || line[0] != '|') {
      default_column = kNone;
      continue;
    }
    std::vector<std::string> cells;
    std::stringstream split(line.substr(1));
    for (std::string cell; std::getline(split, cell, '|');) {
      while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      cells.push_back(cell);
    }
    if (previous.empty() || previous[0] != '|') {  // the header
      const auto at = std::find(cells.begin(), cells.end(), "default");
      if (at != cells.end()) default_column = static_cast<std::size_t>(at - cells.begin());
      continue;
    }
    if (default_column == kNone || default_column >= cells.size()) continue;
    for (std::string cell : cells) {
      std::erase(cell, '`');
      const SettingRow* row = RowNamed(cell.substr(0, cell.find(' ')));
      if (!row) continue;
      EXPECT_TRUE(SameValue(cells[default_column], *row))
          << doc_name << ": " << line << "\nthe table's default: " << SettingDefault(*row);
      ++checked;
      break;
    }
  }
}

// After an anchor, "default VALUE" before the anchor's text ends (the next
// ')' or ';', or `end`) is the row's default.
void CheckProseDefaults(const std::string& doc_name, const std::string& anchor,
                        const SettingRow& row, int& checked, const char* end = nullptr) {
  const std::string doc = ReadDoc(doc_name);
  for (auto at = doc.find(anchor); at != std::string::npos; at = doc.find(anchor, at + 1)) {
    const auto from = at + anchor.size();
    const auto stop = end ? doc.find(end, from) : doc.find_first_of(");", from);
    std::string span = doc.substr(at, std::min<std::size_t>(stop - at, 160));
    std::replace(span.begin(), span.end(), '\n', ' ');
    const auto def = span.find("default ");
    if (def == std::string::npos) continue;
    EXPECT_TRUE(SameValue(span.substr(def + 8), row))
        << doc_name << ": " << span << "\nthe table's default: " << SettingDefault(row);
    ++checked;
  }
}

TEST(SettingDocs, AgreeWithTheTable) {
  const std::string readme = ReadDoc("README.md");
  const std::string architecture = ReadDoc("docs/ARCHITECTURE.md");
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(architecture.empty());
  int checked = 0;
  for (const SettingRow& row : SettingTable()) {
    if (row.hidden) continue;
    const std::string name = row.flag ? row.flag : row.key;
    SCOPED_TRACE(name);
    if (row.flag) {
      EXPECT_NE(readme.find(row.flag), std::string::npos) << "README.md";
      EXPECT_NE(architecture.find(row.flag), std::string::npos) << "docs/ARCHITECTURE.md";
      for (const char* doc : {"README.md", "docs/ARCHITECTURE.md"}) {
        CheckProseDefaults(doc, "`" + std::string(row.flag) + "`", row, checked);
      }
    }
    if (row.key) {
      EXPECT_NE(architecture.find("`" + std::string(row.key) + "`"), std::string::npos)
          << "docs/ARCHITECTURE.md";
    }
  }
  // Prose that names a setting by its meaning.
  const struct {
    const char* doc;
    const char* anchor;
    const char* flag;
  } prose[] = {
      {"docs/PROTOCOL.md", "the lag limit", "--max-lag"},
      {"docs/PROTOCOL.md", "the output limit", "--output-limit"},
      {"docs/ARCHITECTURE.md", "`max_lag`", "--max-lag"},
      {"docs/ARCHITECTURE.md", "`max_message_rate`", "--max-message-rate"},
  };
  for (const auto& p : prose) {
    const int before = checked;
    CheckProseDefaults(p.doc, p.anchor, *FindSettingFlag(p.flag), checked);
    EXPECT_GT(checked, before) << p.doc << ": no default after " << p.anchor;
  }
  for (const char* doc : {"README.md", "docs/RELIABILITY.md"}) CheckMarkdownTables(doc, checked);
  EXPECT_GE(checked, 20);
}

// The man pages' SYNOPSIS, OPTIONS and COMMANDS are the settings table, the
// action flags and the command rows, and they name the program's version.
// When this fails, the page that matches is written beside the test's
// temporary files: copy it over packaging/quorvane-server.1.
TEST(SettingDocs, ManPageIsMadeFromTheTables) {
  const std::string man = ReadDoc("packaging/quorvane-server.1");
  ASSERT_FALSE(man.empty());
  const std::string made = WithGeneratedManSections(man);
  ASSERT_NE(made.find(".SH COMMANDS\n"), std::string::npos) << "no COMMANDS section";
  if (made != man) {
    const std::string path = ::testing::TempDir() + "quorvane-server.1";
    std::ofstream(path, std::ios::binary) << made;
    ADD_FAILURE() << "packaging/quorvane-server.1 differs from the tables: cp " << path << " "
                  << QUORVANE_SOURCE_DIR << "/packaging/quorvane-server.1";
  }
  // "Quorvane-Server Version 0.1a": the .TH line of each page names 0.1a.
  const std::string product = kProductLine;
  const std::string version = product.substr(product.rfind(' ') + 1);
  for (const char* page : {"packaging/quorvane-server.1", "packaging/quorvane-probe.1"}) {
    EXPECT_NE(ReadDoc(page).find("\"quorvane-server " + version + "\""), std::string::npos) << page;
  }
}

// The package's commented settings file shows every key of the table under
// its section with its default, and no key the table lacks.
TEST(SettingDocs, PackagedSettingsFileAgrees) {
  std::istringstream lines(ReadDoc("packaging/quorvane-server.ini"));
  std::string section;
  std::map<std::pair<std::string, std::string>, std::string> shown;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    if (line.starts_with(";")) line.erase(0, 1);
    const auto eq = line.find('=');
    if (eq == std::string::npos || line.find(' ') < eq) continue;  // a comment
    shown[{section, line.substr(0, eq)}] = line.substr(eq + 1);
  }
  for (const SettingRow& row : SettingTable()) {
    if (!row.section || row.hidden) continue;
    SCOPED_TRACE(std::string(row.section) + " " + row.key);
    const auto it = shown.find({row.section, row.key});
    ASSERT_NE(it, shown.end());
    EXPECT_EQ(it->second, SettingDefault(row));
    shown.erase(it);
  }
  EXPECT_TRUE(shown.empty()) << "keys the table lacks: " << shown.begin()->first.second;
}

#endif  // QUORVANE_SOURCE_DIR

}  // namespace
}  // namespace quorvane
