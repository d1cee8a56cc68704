/*
 * Gives the remote console the dialog's players list and a way to close the dialog.
 */
#include "dialog_commands.hpp"

namespace quorvane::win32 {

std::vector<std::pair<std::string, std::string>> DialogCommands::Players() {
  std::vector<std::pair<std::string, std::string>> players;
  const std::size_t name = ColumnIndex(kPlayersTable, "name");
  const std::size_t slot = ColumnIndex(kPlayersTable, "slot");
  for (const auto& row : host_.Rows(kPlayersTable)) {
    // Each pair is (slot, name); at() throws if a row is shorter than either column index.
    players.emplace_back(row.at(slot), row.at(name));
  }
  return players;
}

void DialogCommands::Quit() {
  if (dialog_ != nullptr) EndDialog(dialog_, IDCANCEL);
}

}  // namespace quorvane::win32
