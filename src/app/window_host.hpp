#pragma once
// WindowHost: the controls of the server window as the controller sees them.
//
// The controller (ServerWindow) never touches a toolkit directly; it talks to
// its controls through this interface. The Win32 dialog implements it with
// real controls, the console with in-memory lists, tests with a fake.
//
// Thread rule: every member except PostToHost is called on the host's own
// thread only. PostToHost may be called from any thread.

#include <cstdint>
#include <functional>
#include <string>

namespace quorvane {

// Control ids of the server window (dialog template 102).
inline constexpr int kIdEventLog = 1000;
inline constexpr int kIdPort = 1001;
inline constexpr int kIdStartStop = 1002;
inline constexpr int kIdUserList = 1007;
inline constexpr int kIdUsers = 1008;

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Text of an edit control or button (ANSI / Windows-1252 bytes).
  virtual std::string GetControlText(int id) = 0;
  // Sets the text of an edit control or a button caption. For the two edit
  // controls this raises the change notification, exactly like Windows does
  // (the host calls the controller's OnPortChange / OnUsersChange).
  virtual void SetControlText(int id, const std::string& text) = 0;

  // Width in pixels of a list-view's client area.
  virtual int ListClientWidth(int list) = 0;
  // Inserts a left-aligned column with a heading and a width in pixels.
  virtual void ListInsertColumn(int list, int column, const std::string& heading, int width) = 0;
  // LVM_SETEXTENDEDLISTVIEWSTYLE with mask 0.
  virtual void ListSetExtendedStyle(int list, std::uint32_t style) = 0;
  // Inserts a row at index with text in column 0; returns the index used.
  virtual int ListInsertItem(int list, int index, const std::string& text) = 0;
  // Sets the text of one cell.
  virtual void ListSetItemText(int list, int index, int column, const std::string& text) = 0;
  // Text of one cell ("" when the row does not exist).
  virtual std::string ListGetItemText(int list, int index, int column) = 0;
  // Number of rows.
  virtual int ListItemCount(int list) = 0;
  // Deletes one row; an index of -1 or out of range removes nothing.
  virtual void ListDeleteItem(int list, int index) = 0;
  // Deletes every row.
  virtual void ListDeleteAllItems(int list) = 0;

  // Runs fn later on the host's thread, in the order of the calls. Never
  // blocks the caller and never waits for the host. After the host is gone
  // the call does nothing. Any thread.
  virtual void PostToHost(std::function<void()> fn) = 0;
};

}  // namespace quorvane
