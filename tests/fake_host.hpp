#pragma once
// An in-memory WindowHost for controller tests: the test thread is the
// host's thread and pumps posted work explicitly.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <optional>

#include "app/memory_host.hpp"
#include "app/server_window.hpp"

namespace quorvane::test {

class FakeHost : public MemoryHost {
 public:
  std::vector<std::string> calls;  // tables shown and fields set, in order, for order checks

  void ShowTable(const TableSpec& table) override {
    calls.push_back("table " + std::string(table.name));
    columns_[std::string(table.name)].assign(table.columns.begin(), table.columns.end());
    MemoryHost::ShowTable(table);
  }
  void SetField(std::string_view name, const std::string& text) override {
    calls.push_back("set " + std::string(name) + " " + text);
    MemoryHost::SetField(name, text);
  }
  // Questions asked, and the answer given to each (nothing: no one answers).
  std::vector<std::string> questions;
  std::optional<bool> answer;
  std::optional<bool> AskYesNo(const std::string& question) override {
    questions.push_back(question);
    return answer;
  }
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

  // The columns a table was shown with (none when it never was).
  std::vector<ColumnSpec> Columns(const TableSpec& table) {
    return columns_[std::string(table.name)];
  }
  // Event texts, newest first.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& row : Rows(kEventsTable)) out.push_back(row[0]);
    return out;
  }
  bool HasEvent(const std::string& text) {
    for (const auto& e : Events())
      if (e == text) return true;
    return false;
  }

 private:
  std::map<std::string, std::vector<ColumnSpec>> columns_;  // by table name
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace quorvane::test
