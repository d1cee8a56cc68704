#include "app/status_settings.hpp"

#include "app/numbers.hpp"
#include "platform/asio.hpp"
#include "platform/profile.hpp"

namespace quorvane {
namespace {

// Long enough for a password hash with its parameters and salt.
constexpr std::size_t kReadChars = 512;

std::string Read(const std::string& path, const char* key) {
  return GetProfileString(kStatusSection, key, "", kReadChars, path);
}

}  // namespace

StatusSettings ReadStatusSettings(const std::string& settings_path, StatusSettings settings) {
  if (auto v = ParseInteger(Read(settings_path, "ENABLED"), 0, 1)) settings.enabled = *v == 1;
  const std::string address = Read(settings_path, "ADDRESS");
  if (!address.empty()) {
    error_code ec;
    asio::ip::make_address_v4(address, ec);
    if (!ec) settings.address = address;
  }
  if (auto v = ParseInteger(Read(settings_path, "PORT"), 0, 65535)) {
    settings.port = static_cast<std::uint16_t>(*v);
  }
  const std::string hash = Read(settings_path, "PASSWORD_HASH");
  if (!hash.empty()) settings.password_hash = hash;
  return settings;
}

}  // namespace quorvane
