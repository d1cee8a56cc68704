/*
 * Keeps each table's rows and each field's text in maps keyed by name, creating a table on its
 * first use, and passes edits of the Port and Users fields on to the attached controller.
 */
#include "app/memory_host.hpp"

#include <utility>

#include "app/server_window.hpp"

namespace quorvane {

TableRows& MemoryHost::Table(const TableSpec& table) {
  const auto found = tables_.find(table.name);
  if (found != tables_.end()) return found->second;
  // try_emplace builds the TableRows from this spec, so later calls with the same name reuse that
  // table.
  return tables_.try_emplace(std::string(table.name), table).first->second;
}

void MemoryHost::ShowTable(const TableSpec& table) {
  Table(table);
}

void MemoryHost::AddRow(const TableSpec& table, std::vector<std::string> cells) {
  TableRows& rows = Table(table);
  rows.Add(std::move(cells));
  // The new row is taken from the front when the table shows newest first, and from the back
  // otherwise.
  RowAdded(table, table.newest_first ? rows.rows().front() : rows.rows().back());
}

void MemoryHost::RemoveRow(const TableSpec& table, const std::string& key) {
  Table(table).Remove(key);
}

void MemoryHost::KeepNewest(const TableSpec& table, std::size_t rows) {
  Table(table).KeepNewest(rows);
}

void MemoryHost::ClearRows(const TableSpec& table) {
  Table(table).Clear();
}

std::string MemoryHost::Field(std::string_view name) {
  const auto found = fields_.find(name);
  // A field never set reads as an empty string.
  return found == fields_.end() ? std::string() : found->second;
}

void MemoryHost::SetSilently(std::string_view field, const std::string& text) {
  fields_[std::string(field)] = text;
}

void MemoryHost::SetField(std::string_view name, const std::string& text) {
  SetSilently(name, text);
  // Like an edit control, setting the text raises the change notification.
  if (window_ == nullptr) return;
  if (name == kPortField) window_->OnPortChange();
  if (name == kUsersField) window_->OnUsersChange();
}

}  // namespace quorvane
