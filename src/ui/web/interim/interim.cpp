// Interim stand-ins, built only while src/ui/web has no password.cpp of
// its own (see src/ui/web/CMakeLists.txt). Not for use.
#include "ui/web/password.hpp"

namespace quorvane::web {

std::string HashPassword(std::string_view password) {
  return "interim$" + std::string(password);
}
bool CheckPassword(std::string_view password, std::string_view stored) {
  return stored == "interim$" + std::string(password);
}
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  }
  return diff == 0;
}

}  // namespace quorvane::web
