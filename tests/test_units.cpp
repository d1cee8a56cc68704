// The systemd units of the package: the template that runs one world per
// instance is the main unit with the world's own files, so the two
// sandboxes cannot drift apart. (systemd-analyze verifies both in the
// package test.)
#ifdef QUORVANE_SOURCE_DIR
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace quorvane::test {
namespace {

// KEY=value lines of a unit file, by section and key (a repeated key keeps
// every value, in order); comments and blank lines left out.
std::map<std::string, std::string> UnitLines(const std::string& name) {
  std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/packaging/" + name);
  std::map<std::string, std::string> lines;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    const auto eq = line.find('=');
    auto& value = lines[section + line.substr(0, eq)];
    value += (value.empty() ? "" : "\n") + line.substr(eq + 1);
  }
  return lines;
}

TEST(Units, TheWorldTemplateIsTheMainUnitWithTheWorldsOwnFiles) {
  auto main_unit = UnitLines("quorvane-server.service");
  auto world = UnitLines("quorvane-server@.service");
  ASSERT_FALSE(main_unit.empty());
  ASSERT_FALSE(world.empty());
  // What makes a world a world: its settings file, its ban list in a state
  // folder of its own, its name in the description.
  EXPECT_EQ(world["[Service]ExecStart"],
            "/usr/bin/quorvane-server --settings /etc/quorvane/%i.ini --ban-file "
            "/var/lib/quorvane-worlds/%i/bans.txt");
  EXPECT_EQ(world["[Service]StateDirectory"], "quorvane-worlds/%i");
  EXPECT_EQ(world["[Unit]Description"], main_unit["[Unit]Description"] + ", world %i");
  // Everything else, the sandbox above all, is the main unit's.
  for (const char* key : {"[Service]ExecStart", "[Service]StateDirectory", "[Unit]Description"}) {
    main_unit.erase(key);
    world.erase(key);
  }
  EXPECT_EQ(world, main_unit);
}

}  // namespace
}  // namespace quorvane::test
#endif  // QUORVANE_SOURCE_DIR
