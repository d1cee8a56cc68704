#pragma once
// Win32DialogHost: the WindowHost of the server window, backed by the real
// controls of dialog 102 (edit fields, Start/Stop button, two list-views).
//
// Thread rule: Attach, Detach, RunPosted and every WindowHost member except
// PostToHost run on the thread that owns the dialog. PostToHost may be
// called from any thread; it only queues and posts a message, never waits.

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>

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

  std::string GetControlText(int id) override;
  void SetControlText(int id, const std::string& text) override;
  int ListClientWidth(int list) override;
  void ListInsertColumn(int list, int column, const std::string& heading, int width) override;
  void ListSetExtendedStyle(int list, std::uint32_t style) override;
  int ListInsertItem(int list, int index, const std::string& text) override;
  void ListSetItemText(int list, int index, int column, const std::string& text) override;
  std::string ListGetItemText(int list, int index, int column) override;
  int ListItemCount(int list) override;
  void ListDeleteItem(int list, int index) override;
  void ListDeleteAllItems(int list) override;
  void PostToHost(std::function<void()> fn) override;

 private:
  LRESULT SendToList(int list, UINT message, WPARAM wparam, LPARAM lparam);
  // Takes the next closure to run; false when the queue is empty or closed.
  bool TakeNext(std::function<void()>* fn);

  HWND dialog_ = nullptr;  // owning thread only

  std::mutex mutex_;
  HWND target_ = nullptr;                    // guarded: where posts go, null when closed
  std::deque<std::function<void()>> queue_;  // guarded
  bool wake_pending_ = false;                // guarded: a kRunPostedMessage is on its way
};

}  // namespace quorvane::win32
