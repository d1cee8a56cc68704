#pragma once
// MemoryHost: a WindowHost that keeps the published tables and fields in
// memory. The console's host builds on it (printing event rows as they are
// added), and so does the tests' fake; running posted work is theirs.
//
// Thread rule: every member runs on the host's thread (PostToHost, left to
// the derived host, from any thread).

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/table_rows.hpp"
#include "app/window_host.hpp"

namespace quorvane {

class ServerWindow;

class MemoryHost : public WindowHost {
 public:
  // The controller that receives the fields' change notifications (null: none).
  void SetController(ServerWindow* window) { window_ = window; }
  // That controller (null when none).
  ServerWindow* controller() const { return window_; }
  // Sets a field without a change notification (a value for this run only).
  void SetSilently(std::string_view field, const std::string& text);
  // Rows of a table in the order shown, cells in column order.
  const std::deque<TableRows::Row>& Rows(const TableSpec& table) { return Table(table).rows(); }

  // WindowHost
  void ShowTable(const TableSpec& table) override;
  void AddRow(const TableSpec& table, std::vector<std::string> cells) override;
  void RemoveRow(const TableSpec& table, const std::string& key) override;
  void KeepNewest(const TableSpec& table, std::size_t rows) override;
  void ClearRows(const TableSpec& table) override;
  std::string Field(std::string_view name) override;
  void SetField(std::string_view name, const std::string& text) override;

 protected:
  // Called once a row is added; row is the row as kept (every column).
  virtual void RowAdded(const TableSpec& /*table*/, const TableRows::Row& /*row*/) {}

 private:
  // The rows of a table, kept from its first use on.
  TableRows& Table(const TableSpec& table);

  ServerWindow* window_ = nullptr;
  std::map<std::string, std::string, std::less<>> fields_;  // by field name
  std::map<std::string, TableRows, std::less<>> tables_;    // by table name
};

}  // namespace quorvane
