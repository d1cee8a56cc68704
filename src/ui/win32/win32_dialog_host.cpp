#include "win32_dialog_host.hpp"

#include <commctrl.h>

#include <climits>

#include <utility>
#include <vector>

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

void Win32DialogHost::PostToHost(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (target_ == nullptr) return;
  queue_.push_back(std::move(fn));
  if (wake_pending_) return;
  // PostMessage only queues; it never waits for the window's thread.
  wake_pending_ = PostMessageA(target_, kRunPostedMessage, 0, 0) != FALSE;
}

std::string Win32DialogHost::GetControlText(int id) {
  const HWND control = GetDlgItem(dialog_, id);
  if (control == nullptr) return {};
  const int length = GetWindowTextLengthA(control);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  const UINT copied = GetDlgItemTextA(dialog_, id, text.data(), length + 1);
  text.resize(copied);
  return text;
}

void Win32DialogHost::SetControlText(int id, const std::string& text) {
  // An edit control sends EN_CHANGE itself; the dialog procedure passes it
  // on to the controller, so nothing more happens here.
  SetDlgItemTextA(dialog_, id, text.c_str());
}

LRESULT Win32DialogHost::SendToList(int list, UINT message, WPARAM wparam, LPARAM lparam) {
  const HWND control = GetDlgItem(dialog_, list);
  if (control == nullptr) return 0;
  return SendMessageA(control, message, wparam, lparam);
}

int Win32DialogHost::ListClientWidth(int list) {
  const HWND control = GetDlgItem(dialog_, list);
  RECT rect{};
  if (control == nullptr || !GetClientRect(control, &rect)) return 0;
  return static_cast<int>(rect.right - rect.left);
}

void Win32DialogHost::ListInsertColumn(int list, int column, const std::string& heading,
                                       int width) {
  std::wstring text = Wide(heading);
  LVCOLUMNW col{};
  col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
  col.fmt = LVCFMT_LEFT;
  col.cx = width;
  col.pszText = text.data();
  col.iSubItem = column;
  SendToList(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&col));
}

void Win32DialogHost::ListSetExtendedStyle(int list, std::uint32_t style) {
  SendToList(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, static_cast<LPARAM>(style));
}

int Win32DialogHost::ListInsertItem(int list, int index, const std::string& text) {
  std::wstring buffer = Wide(text);
  LVITEMW item{};
  item.mask = LVIF_TEXT;
  item.iItem = index;
  item.iSubItem = 0;
  item.pszText = buffer.data();
  return static_cast<int>(SendToList(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
}

void Win32DialogHost::ListSetItemText(int list, int index, int column, const std::string& text) {
  std::wstring buffer = Wide(text);
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = buffer.data();
  SendToList(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
}

std::string Win32DialogHost::ListGetItemText(int list, int index, int column) {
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

int Win32DialogHost::ListItemCount(int list) {
  return static_cast<int>(SendToList(list, LVM_GETITEMCOUNT, 0, 0));
}

void Win32DialogHost::ListDeleteItem(int list, int index) {
  if (index < 0) return;
  SendToList(list, LVM_DELETEITEM, static_cast<WPARAM>(index), 0);
}

void Win32DialogHost::ListDeleteAllItems(int list) {
  SendToList(list, LVM_DELETEALLITEMS, 0, 0);
}

}  // namespace quorvane::win32
