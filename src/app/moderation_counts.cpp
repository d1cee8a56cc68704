#include "app/moderation_counts.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quorvane {
namespace {

// By ModerationAction: the label, and the command row that takes it ("" for
// the actions no row takes).
constexpr std::pair<std::string_view, std::string_view> kActions[] = {
    {"admit", "admit"}, {"mute", "mute"},        {"unmute", "unmute"}, {"kick", "kick"},
    {"ban", "ban"},     {"unban", "unban"},      {"login", ""},        {"login_wrong", ""},
    {"join_code", ""},  {"join_code_wrong", ""},
};
static_assert(std::size(kActions) == static_cast<std::size_t>(ModerationAction::kCount));

// By ModerationSurface: the label, which is also a source's first word.
constexpr std::string_view kSurfaces[] = {"console", "rcon", "page", "chat", "window", "server"};
static_assert(std::size(kSurfaces) == static_cast<std::size_t>(ModerationSurface::kCount));

}  // namespace

std::string_view ModerationActionLabel(ModerationAction action) {
  return kActions[static_cast<std::size_t>(action)].first;
}

std::string_view ModerationSurfaceLabel(ModerationSurface surface) {
  return kSurfaces[static_cast<std::size_t>(surface)];
}

std::optional<ModerationAction> ModerationActionOf(std::string_view command) {
  for (std::size_t i = 0; i < std::size(kActions); ++i) {
    if (!command.empty() && kActions[i].second == command) return static_cast<ModerationAction>(i);
  }
  return std::nullopt;
}

ModerationSurface ModerationSurfaceOf(std::string_view source) {
  const std::string_view word = source.substr(0, source.find(' '));
  const auto* found = std::find(std::begin(kSurfaces), std::end(kSurfaces), word);
  // "server" is never a source's word: the program's own actions have none.
  if (found == std::end(kSurfaces)) return ModerationSurface::kServer;
  return static_cast<ModerationSurface>(found - std::begin(kSurfaces));
}

void ModerationCounts::Count(ModerationAction action, ModerationSurface surface) {
  ++counts_[static_cast<std::size_t>(action)][static_cast<std::size_t>(surface)];
}

std::uint64_t ModerationCounts::Of(ModerationAction action, ModerationSurface surface) const {
  return counts_[static_cast<std::size_t>(action)][static_cast<std::size_t>(surface)];
}

}  // namespace quorvane
