#pragma once
// WindowHost: the server window's views, by name, as the controller
// publishes them.
//
// The controller (ServerWindow) knows no widget. It publishes two tables
// ("events" and "players", whose columns have names) and three fields
// ("port", "users" and the Start/Stop caption "start_stop"); each host shows
// them its own way. The Win32 dialog maps them to its list-views, edit
// fields and button (control ids, pixel widths and list-view styles live in
// src/ui/win32 only); the console prints event rows as they are added and
// keeps the players for its `list` command; tests use an in-memory fake.
//
// Thread rule: every member except PostToHost is called on the host's own
// thread only. PostToHost may be called from any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// One column of a table: its name and the heading a host may show.
struct ColumnSpec {
  std::string_view name;
  std::string_view heading;
};

// A table the controller publishes. Rows are cells in the order of columns.
struct TableSpec {
  std::string_view name;
  std::span<const ColumnSpec> columns;
  bool newest_first;       // a new row goes on top (true) or at the bottom (false)
  std::size_t key_column;  // RemoveRow finds a row by the text of this column
};

// Index of the column called name; columns.size() when there is none.
constexpr std::size_t ColumnIndex(const TableSpec& table, std::string_view name) {
  std::size_t i = 0;
  while (i < table.columns.size() && table.columns[i].name != name) ++i;
  return i;
}

inline constexpr ColumnSpec kEventColumns[] = {{"event", "Event"}, {"time", "Time"}};
inline constexpr ColumnSpec kPlayerColumns[] = {{"name", "Username"}, {"slot", "ID"}};
// The event log, newest row on top.
inline constexpr TableSpec kEventsTable{"events", kEventColumns, true, 0};
// The registered players in the order they registered, found by slot: two
// players may carry the same name.
inline constexpr TableSpec kPlayersTable{"players", kPlayerColumns, false, 1};

// The fields (ANSI / Windows-1252 text).
inline constexpr std::string_view kPortField = "port";
inline constexpr std::string_view kUsersField = "users";
inline constexpr std::string_view kStartStopField = "start_stop";  // the button's caption

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Shows the table, empty, with its columns; once per table, before its rows.
  virtual void ShowTable(const TableSpec& table) = 0;
  // Adds a row (cells in column order; missing cells are empty) on top or at
  // the bottom as the table says.
  virtual void AddRow(const TableSpec& table, std::vector<std::string> cells) = 0;
  // Removes the first row whose key column holds key; none does: nothing.
  virtual void RemoveRow(const TableSpec& table, const std::string& key) = 0;
  // Removes the oldest rows until at most rows remain.
  virtual void KeepNewest(const TableSpec& table, std::size_t rows) = 0;
  // Removes every row.
  virtual void ClearRows(const TableSpec& table) = 0;

  // Text of a field ("" for a name the host does not know).
  virtual std::string Field(std::string_view name) = 0;
  // Sets a field. For port and users this raises the change notification,
  // exactly like a Windows edit control does (the host calls the
  // controller's OnPortChange / OnUsersChange).
  virtual void SetField(std::string_view name, const std::string& text) = 0;

  // Runs fn later on the host's thread, in the order of the calls. Never
  // blocks the caller and never waits for the host. After the host is gone
  // the call does nothing. Any thread.
  virtual void PostToHost(std::function<void()> fn) = 0;

  // Asks the person at the window a Yes/No question and waits for the
  // answer; nothing when the host cannot ask (no one to ask: the default).
  // Host's thread.
  virtual std::optional<bool> AskYesNo(const std::string& question) {
    (void)question;
    return std::nullopt;
  }
};

}  // namespace quorvane
