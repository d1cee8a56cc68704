#pragma once
// Interim declarations until the password functions land; see
// src/ui/web/CMakeLists.txt.
#include <string>
#include <string_view>
namespace quorvane::web {
std::string HashPassword(std::string_view password);
bool CheckPassword(std::string_view password, std::string_view stored);
bool ConstantTimeEqual(std::string_view a, std::string_view b);
}  // namespace quorvane::web
