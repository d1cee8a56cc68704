#pragma once
// Win32DialogHost: the WindowHost of the server window, backed by the real
// controls of dialog 102 (edit fields, Start/Stop button, two list-views).
// The controller's views are mapped to control ids here; the list-views'
// styles and column widths come from list_layout.hpp.
//
// Thread rule: Attach, Detach, RunPosted and every WindowHost member except
// PostToHost run on the thread that owns the dialog. PostToHost may be
// called from any thread; it only queues and posts a message, never waits.

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/window_host.hpp"

namespace quorvane::win32 {

// The message that tells the dialog to run the queued closures.
inline constexpr UINT kRunPostedMessage = WM_APP + 1;

class Win32DialogHost final : public WindowHost {
 public:
  Win32DialogHost() = default;
  Win32DialogHost(const Win32DialogHost&) = delete;
  Win32DialogHost& operator=(const Win32DialogHost&) = delete;

  // Binds to the dialog (WM_INITDIALOG); posts are accepted from now on.
  void Attach(HWND dialog);
  // Unbinds (WM_DESTROY): queued closures are dropped, later posts do nothing.
  void Detach();
  // Runs the closures queued so far, in order (kRunPostedMessage).
  void RunPosted();
  // The table's rows, each its cells in the order of its columns.
  std::vector<std::vector<std::string>> Rows(const TableSpec& table);

  // WindowHost: the events and players tables are the two list-views, the
  // fields are the Port and Users edit controls and the Start/Stop button.
  void ShowTable(const TableSpec& table) override;
  void AddRow(const TableSpec& table, std::vector<std::string> cells) override;
  void RemoveRow(const TableSpec& table, const std::string& key) override;
  void KeepNewest(const TableSpec& table, std::size_t rows) override;
  void ClearRows(const TableSpec& table) override;
  std::string Field(std::string_view name) override;
  void SetField(std::string_view name, const std::string& text) override;
  void PostToHost(std::function<void()> fn) override;
  // A message box with Yes and No over the dialog.
  std::optional<bool> AskYesNo(const std::string& question) override;

 private:
  // List-view messages by control id (a missing control answers 0).
  LRESULT SendToList(int list, UINT message, WPARAM wparam, LPARAM lparam);
  int ListItemCount(int list);
  // Text of one cell ("" when the row does not exist).
  std::string ListItemText(int list, int index, int column);
  // Sets one cell's text (column 0 included).
  void SetListItemText(int list, int index, int column, const std::string& text);
  // Takes the next closure to run; false when the queue is empty or closed.
  bool TakeNext(std::function<void()>* fn);

  HWND dialog_ = nullptr;  // owning thread only

  std::mutex mutex_;
  HWND target_ = nullptr;                    // guarded: where posts go, null when closed
  std::deque<std::function<void()>> queue_;  // guarded
  bool wake_pending_ = false;                // guarded: a kRunPostedMessage is on its way
};

}  // namespace quorvane::win32
