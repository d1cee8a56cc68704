#pragma once
// Text-to-number conversions. Pure; any thread.

#include <optional>
#include <string_view>

namespace quorvane {

// The lenient conversion the window applies to its fields: leading white
// space skipped, an optional sign, then decimal digits up to the first other
// character; no digits give 0. Values beyond the 32-bit range saturate
// (rather than wrapping) so an absurd field is seen as absurd.
int LenientToInt(std::string_view text);

// Strict parse for command-line values: the whole text must be a decimal
// number within [min, max].
std::optional<long long> ParseInteger(std::string_view text, long long min, long long max);

}  // namespace quorvane
