#pragma once
// An in-memory WindowHost for controller tests: the test thread is the
// host's thread and pumps posted work explicitly.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/server_window.hpp"
#include "app/window_host.hpp"

namespace quorvane::test {

class FakeHost : public WindowHost {
 public:
  struct Column {
    std::string heading;
    int width;
  };
  struct List {
    std::vector<Column> columns;
    std::uint32_t ex_style = 0;
    std::vector<std::vector<std::string>> rows;
  };

  ServerWindow* window = nullptr;
  std::map<int, std::string> texts;
  std::map<int, List> lists;
  std::map<int, int> widths{{kIdEventLog, 382}, {kIdUserList, 158}};
  std::vector<std::string> calls;  // every host call, in order, for order checks

  std::string GetControlText(int id) override { return texts[id]; }
  void SetControlText(int id, const std::string& text) override {
    calls.push_back("set " + std::to_string(id) + " " + text);
    texts[id] = text;
    if (window != nullptr && id == kIdPort) window->OnPortChange();
    if (window != nullptr && id == kIdUsers) window->OnUsersChange();
  }
  int ListClientWidth(int list) override { return widths[list]; }
  void ListInsertColumn(int list, int, const std::string& heading, int width) override {
    calls.push_back("column " + std::to_string(list) + " " + heading);
    lists[list].columns.push_back({heading, width});
  }
  void ListSetExtendedStyle(int list, std::uint32_t style) override {
    calls.push_back("style " + std::to_string(list));
    lists[list].ex_style = style;
  }
  int ListInsertItem(int list, int index, const std::string& text) override {
    auto& rows = lists[list].rows;
    const auto at = std::min<std::size_t>(static_cast<std::size_t>(index), rows.size());
    rows.insert(rows.begin() + static_cast<long>(at), {text, ""});
    return static_cast<int>(at);
  }
  void ListSetItemText(int list, int index, int column, const std::string& text) override {
    auto& rows = lists[list].rows;
    if (index >= 0 && static_cast<std::size_t>(index) < rows.size()) {
      rows[static_cast<std::size_t>(index)][static_cast<std::size_t>(column)] = text;
    }
  }
  std::string ListGetItemText(int list, int index, int column) override {
    auto& rows = lists[list].rows;
    if (index < 0 || static_cast<std::size_t>(index) >= rows.size()) return {};
    return rows[static_cast<std::size_t>(index)][static_cast<std::size_t>(column)];
  }
  int ListItemCount(int list) override { return static_cast<int>(lists[list].rows.size()); }
  void ListDeleteItem(int list, int index) override {
    auto& rows = lists[list].rows;
    if (index >= 0 && static_cast<std::size_t>(index) < rows.size())
      rows.erase(rows.begin() + index);
  }
  void ListDeleteAllItems(int list) override { lists[list].rows.clear(); }
  void PostToHost(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }

  // Runs posted work until pred holds or the timeout passes.
  template <typename Pred>
  bool PumpUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      RunPosted();
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void RunPosted() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  // Event texts, newest first.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& row : lists[kIdEventLog].rows) out.push_back(row[0]);
    return out;
  }
  bool HasEvent(const std::string& text) {
    for (const auto& e : Events())
      if (e == text) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace quorvane::test
