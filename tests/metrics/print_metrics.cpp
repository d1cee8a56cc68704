// Prints the metrics text of the test fixture, for `promtool check metrics`
// (see CMakeLists.txt beside this file).
#include <iostream>

#include "../status_fixture.hpp"

int main() {
  std::cout << quorvane::web::MetricsText(quorvane::test::FixtureMetrics());
  return std::cout.good() ? 0 : 1;
}
