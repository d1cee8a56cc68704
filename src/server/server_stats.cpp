#include "server/server_stats.hpp"

namespace quorvane {

const char* DropReasonLabel(DropReason reason) {
  switch (reason) {
    case DropReason::kQuit:
      return "quit";
    case DropReason::kClosed:
      return "closed";
    case DropReason::kProtocolError:
      return "protocol_error";
    case DropReason::kOutputLimit:
      return "output_limit";
    case DropReason::kLag:
      return "lag";
    case DropReason::kWriteFailed:
      return "write_failed";
    case DropReason::kKicked:
      return "kicked";
    case DropReason::kCount:
      break;
  }
  return "unknown";
}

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
