/*
 * Holds one table's rows in a deque; the table's newest_first flag picks the end where Add puts
 * rows, and KeepNewest trims the other end.
 */
#include "app/table_rows.hpp"

#include <algorithm>
#include <utility>

namespace quorvane {

void TableRows::Add(Row cells) {
  cells.resize(table_.columns.size());
  if (table_.newest_first) {
    rows_.push_front(std::move(cells));
  } else {
    rows_.push_back(std::move(cells));
  }
}

bool TableRows::Remove(const std::string& key) {
  const std::size_t column = table_.key_column;
  const auto row = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) {
    return column < r.size() && r[column] == key;
  });
  if (row == rows_.end()) return false;
  rows_.erase(row);
  return true;
}

void TableRows::KeepNewest(std::size_t rows) {
  // Oldest rows sit opposite the end Add inserts at, so trimming pops there; a limit of 0 empties
  // the table.
  while (rows_.size() > rows) {
    if (table_.newest_first) {
      rows_.pop_back();
    } else {
      rows_.pop_front();
    }
  }
}

}  // namespace quorvane
