// The views the controller publishes by name, and how each host shows them:
// the rows kept in memory, the console's printed lines, and the dialog's
// list-view layout.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/table_rows.hpp"
#include "app/window_host.hpp"
#include "ui/console/console_host.hpp"
#include "ui/win32/list_layout.hpp"

namespace quorvane::test {
namespace {

using Rows = std::vector<TableRows::Row>;

Rows Copy(const TableRows& t) {
  return {t.rows().begin(), t.rows().end()};
}

TEST(TableRows, OrderKeyAndBoundFollowTheTable) {
  struct Step {
    char op;  // 'a' add, 'r' remove by key, 'k' keep newest, 'c' clear
    TableRows::Row cells;
    std::size_t keep;
  };
  struct Case {
    const char* name;
    const TableSpec& table;
    std::vector<Step> steps;
    Rows rows;
  } cases[] = {
      {"events: newest on top, the oldest go past the bound",
       kEventsTable,
       {{'a', {"one", "t1"}, 0}, {'a', {"two", "t2"}, 0}, {'a', {"three", "t3"}, 0}, {'k', {}, 2}},
       {{"three", "t3"}, {"two", "t2"}}},
      {"players: in order of registration, removed by slot never by name",
       kPlayersTable,
       {{'a', {"Alice", "3"}, 0},
        {'a', {"alice", "12"}, 0},
        {'a', {"Alice", "7"}, 0},
        {'r', {"7"}, 0},
        {'r', {"99"}, 0}},
       {{"Alice", "3"}, {"alice", "12"}}},
      {"players: the oldest go past the bound",
       kPlayersTable,
       {{'a', {"A", "1"}, 0}, {'a', {"B", "2"}, 0}, {'k', {}, 1}},
       {{"B", "2"}}},
      {"cells padded or cut to the columns",
       kPlayersTable,
       {{'a', {"A"}, 0}, {'a', {"B", "2", "extra"}, 0}},
       {{"A", ""}, {"B", "2"}}},
      {"a key that is a name removes nothing",
       kPlayersTable,
       {{'a', {"3", "4"}, 0}, {'r', {"3"}, 0}},
       {{"3", "4"}}},
      {"cleared", kEventsTable, {{'a', {"x", "t"}, 0}, {'c', {}, 0}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableRows t(c.table);
    for (const Step& s : c.steps) {
      if (s.op == 'a') t.Add(s.cells);
      if (s.op == 'r') t.Remove(s.cells[0]);
      if (s.op == 'k') t.KeepNewest(s.keep);
      if (s.op == 'c') t.Clear();
    }
    EXPECT_EQ(Copy(t), c.rows);
  }
}

// The console prints each event row once, as it is added, as "TIME  TEXT"
// with the text escaped; players rows are kept for `list`, never printed.
TEST(ConsoleHost, PrintsEventRowsAsAddedAndKeepsThePlayers) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("quorvane_views_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
       ".txt");
  std::FILE* out = std::fopen(path.string().c_str(), "w+b");
  ASSERT_NE(out, nullptr);
  std::string printed;
  {
    ConsoleHost host(out);
    host.ShowTable(kEventsTable);
    host.ShowTable(kPlayersTable);
    host.AddRow(kEventsTable, {"Server started.", "12:00:01"});
    host.AddRow(kPlayersTable, {"Bob", "3"});
    host.AddRow(kPlayersTable, {"Bob", "4"});
    host.AddRow(kEventsTable, {"evil\x1b[2J\r\nname", "12:00:02"});
    host.RemoveRow(kPlayersTable, "3");
    host.KeepNewest(kEventsTable, 1);
    EXPECT_EQ(Rows(host.Rows(kPlayersTable).begin(), host.Rows(kPlayersTable).end()),
              (Rows{{"Bob", "4"}}));
    EXPECT_EQ(host.Rows(kEventsTable).size(), 1u);
    ASSERT_TRUE(host.FinishPrinting(std::chrono::seconds(5)));
  }
  std::rewind(out);
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
    printed.append(buffer, n);
  std::fclose(out);
  std::filesystem::remove(path);
  EXPECT_EQ(printed, "12:00:01  Server started.\n12:00:02  evil\\x1B[2J\\x0D\\x0Aname\n");
}

// The dialog's list-views: widths for the client width of each list at its
// usual size (the events table divides first, the players table multiplies
// first, which differ by a pixel here), and the extended styles.
TEST(ListLayout, WidthsAndStylesOfTheDialogsListViews) {
  struct Case {
    std::string_view table;
    int client_width;
    std::vector<int> widths;
    std::uint32_t style;
  } cases[] = {
      {kEventsTable.name, 382, {228, 154}, 0x0820},
      {kPlayersTable.name, 158, {118, 39}, 0x0030},
      {kEventsTable.name, 0, {0, 0}, 0x0820},
      {"unknown", 382, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + std::to_string(c.client_width));
    EXPECT_EQ(win32::ColumnWidths(c.table, c.client_width), c.widths);
    EXPECT_EQ(win32::ListExStyle(c.table), c.style);
  }
}

}  // namespace
}  // namespace quorvane::test
