#include "win32_dialog_host.hpp"

#include <commctrl.h>

#include <climits>

#include <utility>
#include <vector>

#include "app/server_window.hpp"
#include "list_layout.hpp"
#include "resource.h"

namespace quorvane::win32 {
namespace {

// List rows are UTF-8 text (event rows, names already converted from the
// clients' code page); the list-views take them as UTF-16 through the W
// messages, so every character shows whatever the ANSI code page. A byte
// that is not UTF-8 shows as U+FFFD.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int length = static_cast<int>(utf8.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, wide.data(), size);
  return wide;
}

// The dialog's control for each published view (0: none).
int ListId(const TableSpec& table) {
  if (table.name == kEventsTable.name) return IDC_EVENTLOG;
  if (table.name == kPlayersTable.name) return IDC_USERLIST;
  return 0;
}
int FieldId(std::string_view name) {
  if (name == kPortField) return IDC_PORT;
  if (name == kUsersField) return IDC_USERS;
  if (name == kStartStopField) return IDC_STARTSTOP;
  return 0;
}

std::string Utf8(const wchar_t* wide, int length) {
  if (length <= 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, length, utf8.data(), size, nullptr, nullptr);
  return utf8;
}

}  // namespace

void Win32DialogHost::Attach(HWND dialog) {
  dialog_ = dialog;
  std::lock_guard lock(mutex_);
  target_ = dialog;
}

void Win32DialogHost::Detach() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
    wake_pending_ = false;
    dropped.swap(queue_);
  }
  dialog_ = nullptr;
  // dropped is destroyed here, outside the lock: the closures' captures may
  // take other locks when they go.
}

bool Win32DialogHost::TakeNext(std::function<void()>* fn) {
  std::lock_guard lock(mutex_);
  if (target_ == nullptr || queue_.empty()) return false;
  *fn = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void Win32DialogHost::RunPosted() {
  // Runs at most the closures present now, so a steady stream of posts
  // cannot keep the message loop from painting and taking input. Posts from
  // now on send a new message, since this run may end before it gets to them.
  std::size_t budget = 0;
  {
    std::lock_guard lock(mutex_);
    wake_pending_ = false;
    budget = queue_.size();
  }
  std::function<void()> fn;
  while (budget-- > 0 && TakeNext(&fn)) {
    fn();
    fn = nullptr;
  }
}

std::optional<bool> Win32DialogHost::AskYesNo(const std::string& question) {
  const int answer = MessageBoxA(dialog_, question.c_str(), kProductLine,
                                 MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND);
  if (answer == IDYES) return true;
  if (answer == IDNO) return false;
  return std::nullopt;
}

void Win32DialogHost::PostToHost(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (target_ == nullptr) return;
  queue_.push_back(std::move(fn));
  if (wake_pending_) return;
  // PostMessage only queues; it never waits for the window's thread.
  wake_pending_ = PostMessageA(target_, kRunPostedMessage, 0, 0) != FALSE;
}

std::string Win32DialogHost::Field(std::string_view name) {
  const int id = FieldId(name);
  const HWND control = id == 0 ? nullptr : GetDlgItem(dialog_, id);
  if (control == nullptr) return {};
  const int length = GetWindowTextLengthA(control);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  const UINT copied = GetDlgItemTextA(dialog_, id, text.data(), length + 1);
  text.resize(copied);
  return text;
}

void Win32DialogHost::SetField(std::string_view name, const std::string& text) {
  // An edit control sends EN_CHANGE itself; the dialog procedure passes it
  // on to the controller, so nothing more happens here.
  if (const int id = FieldId(name); id != 0) SetDlgItemTextA(dialog_, id, text.c_str());
}

LRESULT Win32DialogHost::SendToList(int list, UINT message, WPARAM wparam, LPARAM lparam) {
  const HWND control = list == 0 ? nullptr : GetDlgItem(dialog_, list);
  if (control == nullptr) return 0;
  return SendMessageA(control, message, wparam, lparam);
}

void Win32DialogHost::ShowTable(const TableSpec& table) {
  const int list = ListId(table);
  const HWND control = list == 0 ? nullptr : GetDlgItem(dialog_, list);
  RECT rect{};
  if (control == nullptr || !GetClientRect(control, &rect)) return;
  SendToList(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, static_cast<LPARAM>(ListExStyle(table.name)));
  const std::vector<int> widths =
      ColumnWidths(table.name, static_cast<int>(rect.right - rect.left));
  for (std::size_t i = 0; i < table.columns.size() && i < widths.size(); ++i) {
    std::wstring text = Wide(std::string(table.columns[i].heading));
    LVCOLUMNW col{};
    col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
    col.fmt = LVCFMT_LEFT;
    col.cx = widths[i];
    col.pszText = text.data();
    col.iSubItem = static_cast<int>(i);
    SendToList(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&col));
  }
}

void Win32DialogHost::AddRow(const TableSpec& table, std::vector<std::string> cells) {
  const int list = ListId(table);
  if (list == 0 || cells.empty()) return;
  std::wstring first = Wide(cells[0]);
  LVITEMW item{};
  item.mask = LVIF_TEXT;
  item.iItem = table.newest_first ? 0 : ListItemCount(list);
  item.iSubItem = 0;
  item.pszText = first.data();
  const auto index =
      static_cast<int>(SendToList(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  if (index < 0) return;
  for (std::size_t column = 1; column < cells.size() && column < table.columns.size(); ++column) {
    SetListItemText(list, index, static_cast<int>(column), cells[column]);
  }
}

void Win32DialogHost::SetListItemText(int list, int index, int column, const std::string& text) {
  std::wstring buffer = Wide(text);
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = buffer.data();
  SendToList(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
}

void Win32DialogHost::RemoveRow(const TableSpec& table, const std::string& key) {
  const int list = ListId(table);
  const auto column = static_cast<int>(table.key_column);
  const int count = ListItemCount(list);
  for (int row = 0; row < count; ++row) {
    if (ListItemText(list, row, column) == key) {
      SendToList(list, LVM_DELETEITEM, static_cast<WPARAM>(row), 0);
      return;
    }
  }
}

void Win32DialogHost::KeepNewest(const TableSpec& table, std::size_t rows) {
  const int list = ListId(table);
  for (int count = ListItemCount(list); count > 0 && static_cast<std::size_t>(count) > rows;
       --count) {
    const int oldest = table.newest_first ? count - 1 : 0;
    SendToList(list, LVM_DELETEITEM, static_cast<WPARAM>(oldest), 0);
  }
}

void Win32DialogHost::ClearRows(const TableSpec& table) {
  SendToList(ListId(table), LVM_DELETEALLITEMS, 0, 0);
}

std::string Win32DialogHost::ListItemText(int list, int index, int column) {
  if (index < 0 || index >= ListItemCount(list)) return {};
  // The list-view copies at most cchTextMax - 1 characters; grow until the
  // text fits with room to spare.
  for (int size = 256; size <= (1 << 20); size *= 4) {
    std::vector<wchar_t> buffer(static_cast<std::size_t>(size), L'\0');
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = buffer.data();
    item.cchTextMax = size;
    const auto length = static_cast<int>(SendToList(
        list, LVM_GETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item)));
    if (length < size - 1) {
      // The control may answer with its own buffer instead of filling ours.
      return Utf8(item.pszText != nullptr ? item.pszText : buffer.data(), length);
    }
  }
  return {};
}

std::vector<std::vector<std::string>> Win32DialogHost::Rows(const TableSpec& table) {
  const int list = ListId(table);
  std::vector<std::vector<std::string>> rows;
  const int count = ListItemCount(list);
  for (int row = 0; row < count; ++row) {
    auto& cells = rows.emplace_back();
    for (std::size_t column = 0; column < table.columns.size(); ++column) {
      cells.push_back(ListItemText(list, row, static_cast<int>(column)));
    }
  }
  return rows;
}

int Win32DialogHost::ListItemCount(int list) {
  return static_cast<int>(SendToList(list, LVM_GETITEMCOUNT, 0, 0));
}

}  // namespace quorvane::win32
