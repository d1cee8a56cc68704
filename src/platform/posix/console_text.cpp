/*
 * POSIX needs no console set-up: terminal text is taken as UTF-8.
 */
#include "platform/console_text.hpp"

namespace quorvane::platform {

void UseUtf8Console() {}

}  // namespace quorvane::platform
