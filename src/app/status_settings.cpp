/*
 * Reads the Status section through the shared table reader, which writes only into a
 * SettingValues, so the given settings travel inside one.
 */
#include "app/status_settings.hpp"

#include "app/setting_table.hpp"

namespace quorvane {

StatusSettings ReadStatusSettings(const std::string& settings_path, std::vector<std::string>& notes,
                                  StatusSettings settings) {
  SettingValues values;
  values.status = std::move(settings);
  ReadSettingsSection(settings_path, kStatusSection, notes, values);
  return values.status;
}

}  // namespace quorvane
