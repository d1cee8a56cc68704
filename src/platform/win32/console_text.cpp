#include <windows.h>

#include "platform/console_text.hpp"

namespace quorvane::platform {

void UseUtf8Console() {
  // Both fail harmlessly without a console (a service, a pipe).
  SetConsoleCP(CP_UTF8);
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace quorvane::platform
