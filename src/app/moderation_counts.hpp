#pragma once
// ModerationCounts: how many moderation actions were taken, by what and
// from which surface, for the metrics. Each action is counted where its
// event-log row is written: the command engine for the operators' and
// moderators' rows (counted when the row answers done), the lobby for join
// codes, the chat commands for logins, the chat limit for its own steps.
//
// Thread rule: the relay's I/O thread only (every counting place and the
// metrics scrape run there); the label functions are pure.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane {

enum class ModerationAction {
  kAdmit,
  kMute,
  kUnmute,
  kKick,
  kBan,
  kUnban,
  kLogin,          // a chat login that matched a password
  kLoginWrong,     // a chat login with a wrong password
  kJoinCode,       // a held player joined with the join code
  kJoinCodeWrong,  // a held player gave a wrong join code
  kCount
};

enum class ModerationSurface { kConsole, kRcon, kPage, kChat, kWindow, kServer, kCount };

// The metrics label of each ("join_code_wrong", "page"). Pure.
std::string_view ModerationActionLabel(ModerationAction action);
std::string_view ModerationSurfaceLabel(ModerationSurface surface);
// The action a command row of that name takes ("kick"), or nothing for a
// command that moderates nobody. Pure.
std::optional<ModerationAction> ModerationActionOf(std::string_view command);
// The surface a command's source names by its first word ("page 127.0.0.1",
// "chat Ann (User 1)"); a source of no surface is the program's own. Pure.
ModerationSurface ModerationSurfaceOf(std::string_view source);

class ModerationCounts {
 public:
  // Counts one action. I/O thread.
  void Count(ModerationAction action, ModerationSurface surface);
  // The actions counted so far. I/O thread.
  std::uint64_t Of(ModerationAction action, ModerationSurface surface) const;

 private:
  static constexpr auto kActions = static_cast<std::size_t>(ModerationAction::kCount);
  static constexpr auto kSurfaces = static_cast<std::size_t>(ModerationSurface::kCount);
  // By action, then surface. The I/O thread's alone: no lock.
  std::array<std::array<std::uint64_t, kSurfaces>, kActions> counts_{};
};

}  // namespace quorvane
