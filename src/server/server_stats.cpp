/*
 * Maps drop reasons and registration results to fixed strings. A table indexed by the DropReason
 * value gives each reason its metric label and its event-log words, and a switch names each
 * registration result. Any value outside the known ones, kCount included, yields "unknown".
 */
#include "server/server_stats.hpp"

#include <array>

namespace quorvane {

namespace {

// One row per reason; a row's position in kReasons is the numeric value of its reason.
struct ReasonWords {
  const char* label;  // the metric label (existing ones never change: dashboards use them)
  const char* text;   // the event log's words
};

// In the order of DropReason.
constexpr std::array<ReasonWords, static_cast<std::size_t>(DropReason::kCount)> kReasons{{
    {"quit", "quit"},
    {"closed", "closed by the client"},
    {"protocol_error", "protocol error"},
    {"output_limit", "over the memory cap"},
    {"lag", "too slow"},
    {"write_failed", "write failed"},
    {"kicked", "kicked by the operator"},
    {"banned", "banned"},
    {"shutdown", "shut down"},
    {"registration_failed", "registration failed"},
    {"registration_timed_out", "registration timed out"},
    {"taken_over", "taken over"},
    {"lobby_timeout", "too long in the lobby"},
    {"proxy_refused", "PROXY header refused"},
    {"kicked_by_moderator", "kicked by a moderator"},
    {"kicked_by_admin", "kicked by an admin"},
    {"chat_flood", "kicked for flooding the chat"},
    {"reserved_name", "reserved name"},
}};

// Indexes the table by the enum's numeric value. kCount, or any larger value, fails the bounds
// check and gives nullptr, which both callers turn into "unknown".
const ReasonWords* WordsOf(DropReason reason) {
  const auto i = static_cast<std::size_t>(reason);
  return i < kReasons.size() ? &kReasons[i] : nullptr;
}

}  // namespace

const char* DropReasonLabel(DropReason reason) {
  const ReasonWords* words = WordsOf(reason);
  return words != nullptr ? words->label : "unknown";
}

const char* DropReasonText(DropReason reason) {
  const ReasonWords* words = WordsOf(reason);
  return words != nullptr ? words->text : "unknown";
}

// A switch rather than a table; kCount and any value no case names fall through to "unknown".
const char* RegistrationResultLabel(RegistrationResult result) {
  switch (result) {
    case RegistrationResult::kRegistered:
      return "registered";
    case RegistrationResult::kVersionMismatch:
      return "version_mismatch";
    case RegistrationResult::kFailed:
      return "failed";
    case RegistrationResult::kFull:
      return "full";
    case RegistrationResult::kCount:
      break;
  }
  return "unknown";
}

}  // namespace quorvane
