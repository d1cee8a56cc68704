#pragma once
// TableRows: the rows of one published table kept in memory, in the order a
// host shows them (see TableSpec). The console host keeps its tables in it,
// and so does the test's fake host.
//
// Thread rule: not shared; its owner (a host) uses it on the host's thread.

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "app/window_host.hpp"

namespace quorvane {

class TableRows {
 public:
  using Row = std::vector<std::string>;

  explicit TableRows(const TableSpec& table) : table_(table) {}

  // The table these rows belong to.
  const TableSpec& table() const { return table_; }
  // Adds a row, padded or cut to the table's columns, on top or at the
  // bottom as the table says.
  void Add(Row cells);
  // Removes the first row whose key column holds key; false when none does.
  bool Remove(const std::string& key);
  // Removes the oldest rows until at most rows remain.
  void KeepNewest(std::size_t rows);
  // Removes every row.
  void Clear() { rows_.clear(); }
  // The rows in the order shown (a deque: rows come and go at both ends).
  const std::deque<Row>& rows() const { return rows_; }

 private:
  TableSpec table_;  // a copy: a table's description is a few views of static text
  std::deque<Row> rows_;
};

}  // namespace quorvane
