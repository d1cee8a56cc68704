#include "app/status_settings.hpp"

#include "app/section_reader.hpp"

namespace quorvane {
namespace {

// Long enough for a password hash with its parameters and salt.
constexpr std::size_t kReadChars = 512;

}  // namespace

StatusSettings ReadStatusSettings(const std::string& settings_path, std::vector<std::string>& notes,
                                  StatusSettings settings) {
  const SectionReader read(settings_path, kStatusSection, notes, kReadChars);
  if (auto v = read.Number("ENABLED", 0, 1, settings.enabled ? "1" : "0")) {
    settings.enabled = *v == 1;
  }
  if (auto v = read.Address("ADDRESS", "the status page refuses to start with it")) {
    settings.address = *v;
  }
  if (auto v = read.Number("PORT", 0, 65535, std::to_string(settings.port))) {
    settings.port = static_cast<std::uint16_t>(*v);
  }
  const std::string hash = read.Text("PASSWORD_HASH");
  if (!hash.empty()) settings.password_hash = hash;
  return settings;
}

}  // namespace quorvane
