#pragma once
// How the server dialog lays out the controller's tables in its two
// list-views: each one's extended style, and the column widths in pixels for
// the list-view's client width. Plain arithmetic without Windows headers, so
// the tests check it on every platform.
//
// Thread rule: constants and pure functions; any thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/window_host.hpp"

namespace quorvane::win32 {

// LVM_SETEXTENDEDLISTVIEWSTYLE bits of each list-view.
inline constexpr std::uint32_t kEventsExStyle = 0x0820;   // full row select, underline hot
inline constexpr std::uint32_t kPlayersExStyle = 0x0030;  // full row select, header drag

// The extended style of the list-view that shows table (0: none).
constexpr std::uint32_t ListExStyle(std::string_view table) {
  if (table == kEventsTable.name) return kEventsExStyle;
  if (table == kPlayersTable.name) return kPlayersExStyle;
  return 0;
}

// Widths of the table's columns, in column order, for a list-view whose
// client area is client_width pixels wide. The events table divides first,
// then multiplies (three fifths to the text, the rest to the time); the
// players table multiplies first (three quarters to the name, a quarter to
// the slot). A table the dialog does not know gets no widths.
inline std::vector<int> ColumnWidths(std::string_view table, int client_width) {
  if (table == kEventsTable.name) {
    const int text = (client_width / 5) * 3;
    return {text, client_width - text};
  }
  if (table == kPlayersTable.name) return {(client_width * 3) / 4, client_width / 4};
  return {};
}

}  // namespace quorvane::win32
