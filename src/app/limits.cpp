#include "app/limits.hpp"

#include "app/section_reader.hpp"

namespace quorvane {
namespace {

template <class Duration>
std::string Count(Duration d) {
  return std::to_string(d.count());
}

}  // namespace

ServerLimits ReadLimits(const std::string& settings_path, std::vector<std::string>& notes,
                        ServerLimits limits) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const SectionReader read(settings_path, kLimitsSection, notes);
  if (auto v = read.Address("BIND", "the server refuses to start with it"))
    limits.bind_address = *v;
  if (auto v = read.Number("OUTPUT_LIMIT", 1024, 1LL << 32, std::to_string(limits.output_limit))) {
    limits.output_limit = static_cast<std::size_t>(*v);
  }
  if (auto v = read.Number("REGISTER_TIMEOUT", 1, 3600,
                           Count(duration_cast<seconds>(limits.registration_deadline)))) {
    limits.registration_deadline = seconds(*v);
  }
  if (auto v = read.Number("MAX_REGISTERING", 1, 100000, std::to_string(limits.max_registering))) {
    limits.max_registering = static_cast<std::size_t>(*v);
  }
  if (auto v = read.Number("MAX_REGISTERING_PER_ADDRESS", 1, 100000,
                           std::to_string(limits.max_registering_per_address))) {
    limits.max_registering_per_address = static_cast<std::size_t>(*v);
  }
  if (auto v = read.Number("FLUSH_INTERVAL", 0, 100000, Count(limits.flush_interval))) {
    limits.flush_interval = std::chrono::microseconds(*v);
  }
  if (auto v = read.Number("MAX_LAG", 1, 3600, Count(duration_cast<seconds>(limits.max_lag)))) {
    limits.max_lag = seconds(*v);
  }
  if (auto v = read.Number("MAX_MESSAGE_RATE", 0, 1000000,
                           std::to_string(static_cast<long long>(limits.max_message_rate)))) {
    limits.max_message_rate = static_cast<double>(*v);
  }
  return limits;
}

}  // namespace quorvane
