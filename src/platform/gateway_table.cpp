// Reading Linux's route table text (pure; built on every platform so that
// its tests run everywhere).

#include <bit>
#include <charconv>
#include <limits>

#include "platform/gateway.hpp"

namespace quorvane::platform {
namespace {

// The next field separated by blanks or tabs; advances text past it.
std::string_view NextField(std::string_view& line) {
  std::size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string_view::npos) {
    line = {};
    return {};
  }
  std::size_t end = line.find_first_of(" \t", begin);
  if (end == std::string_view::npos) end = line.size();
  const std::string_view field = line.substr(begin, end - begin);
  line.remove_prefix(end);
  return field;
}

std::optional<std::uint32_t> Hex(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel prints each address as the 32-bit word it keeps in network
// order, read as a native number (ntohl of it is the address).
std::uint32_t FromKernelWord(std::uint32_t word) {
  if constexpr (std::endian::native == std::endian::big) return word;
  return ((word & 0xff) << 24) | ((word & 0xff00) << 8) | ((word >> 8) & 0xff00) | (word >> 24);
}

}  // namespace

std::optional<std::uint32_t> GatewayFromRouteTable(std::string_view table) {
  constexpr std::uint32_t kUp = 0x1;
  constexpr std::uint32_t kGateway = 0x2;
  std::optional<std::uint32_t> best;
  std::uint32_t best_metric = std::numeric_limits<std::uint32_t>::max();
  bool header = true;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    if (header) {  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
      header = false;
      continue;
    }
    NextField(line);  // interface
    const auto destination = Hex(NextField(line));
    const auto gateway = Hex(NextField(line));
    const auto flags = Hex(NextField(line));
    NextField(line);  // references
    NextField(line);  // use
    std::string_view metric_text = NextField(line);
    std::uint32_t metric = 0;
    const auto [metric_end, metric_error] =
        std::from_chars(metric_text.data(), metric_text.data() + metric_text.size(), metric);
    const auto mask = Hex(NextField(line));
    if (!destination || !gateway || !flags || !mask || metric_error != std::errc{} ||
        metric_end != metric_text.data() + metric_text.size()) {
      continue;
    }
    if (*destination != 0 || *mask != 0 || (*flags & (kUp | kGateway)) != (kUp | kGateway) ||
        *gateway == 0) {
      continue;
    }
    if (!best || metric < best_metric) {
      best = FromKernelWord(*gateway);
      best_metric = metric;
    }
  }
  return best;
}

}  // namespace quorvane::platform
