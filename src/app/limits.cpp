/*
 * Reads server limits by running the settings-table reader over the Limits and Network sections of
 * the settings file.
 */
#include "app/limits.hpp"

#include "app/setting_table.hpp"

namespace quorvane {

ServerLimits ReadLimits(const std::string& settings_path, std::vector<std::string>& notes,
                        ServerLimits limits) {
  SettingValues values;
  values.limits = std::move(limits);
  ReadSettingsSection(settings_path, kLimitsSection, notes, values);
  ReadSettingsSection(settings_path, kNetworkSection, notes, values);
  // Only the limits part of the filled values is returned.
  return values.limits;
}

}  // namespace quorvane
