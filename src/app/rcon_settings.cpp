/*
 * Applies the file's Rcon section to the given RconSettings by passing them through
 * ReadSettingsSection inside a SettingValues and taking back its rcon member.
 */
#include "app/rcon_settings.hpp"

#include "app/setting_table.hpp"

namespace quorvane {

RconSettings ReadRconSettings(const std::string& settings_path, std::vector<std::string>& notes,
                              RconSettings settings) {
  SettingValues values;
  values.rcon = std::move(settings);
  ReadSettingsSection(settings_path, kRconSection, notes, values);
  return values.rcon;
}

}  // namespace quorvane
