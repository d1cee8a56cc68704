#include "app/limits.hpp"

#include "app/numbers.hpp"
#include "platform/profile.hpp"

namespace quorvane {
namespace {

std::string Read(const std::string& path, const char* key) {
  return GetProfileString(kLimitsSection, key, "", 100, path);
}

}  // namespace

ServerLimits ReadLimits(const std::string& settings_path, ServerLimits limits) {
  const std::string bind = Read(settings_path, "BIND");
  if (!bind.empty()) {
    error_code ec;
    asio::ip::make_address_v4(bind, ec);
    if (!ec) limits.bind_address = bind;
  }
  if (auto v = ParseInteger(Read(settings_path, "OUTPUT_LIMIT"), 1024, 1LL << 32)) {
    limits.output_limit = static_cast<std::size_t>(*v);
  }
  if (auto v = ParseInteger(Read(settings_path, "REGISTER_TIMEOUT"), 1, 3600)) {
    limits.registration_deadline = std::chrono::seconds(*v);
  }
  if (auto v = ParseInteger(Read(settings_path, "MAX_REGISTERING"), 1, 100000)) {
    limits.max_registering = static_cast<std::size_t>(*v);
  }
  if (auto v = ParseInteger(Read(settings_path, "MAX_REGISTERING_PER_ADDRESS"), 1, 100000)) {
    limits.max_registering_per_address = static_cast<std::size_t>(*v);
  }
  if (auto v = ParseInteger(Read(settings_path, "FLUSH_INTERVAL"), 0, 100000)) {
    limits.flush_interval = std::chrono::microseconds(*v);
  }
  if (auto v = ParseInteger(Read(settings_path, "MAX_LAG"), 1, 3600)) {
    limits.max_lag = std::chrono::seconds(*v);
  }
  if (auto v = ParseInteger(Read(settings_path, "MAX_MESSAGE_RATE"), 0, 1000000)) {
    limits.max_message_rate = static_cast<double>(*v);
  }
  return limits;
}

}  // namespace quorvane
