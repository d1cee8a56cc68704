#include "ui/console/console_host.hpp"

#include "app/log_text.hpp"
#include "app/server_window.hpp"

namespace quorvane {
namespace {

// The console has no pixels; the lists are given the widths of the dialog's
// lists at their usual size so the column arithmetic is the window's.
constexpr int kEventLogWidth = 382;
constexpr int kUserListWidth = 158;

}  // namespace

ConsoleHost::ConsoleHost(std::FILE* out, std::size_t print_queue) : printer_(out, print_queue) {}

ConsoleHost::~ConsoleHost() {
  std::deque<std::function<void()>> dropped;
  std::deque<std::function<void()>> dropped_urgent;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    dropped_urgent.swap(urgent_);
  }
  // The closures go outside the lock: their captures may post when they go.
}

void ConsoleHost::Run() {
  for (;;) {
    std::function<void()> fn;
    std::deque<std::function<void()>> dropped;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !urgent_.empty() || !queue_.empty() || quit_; });
      if (quit_) {
        dropped.swap(queue_);
        urgent_.clear();
        lock.unlock();
        return;  // dropped goes outside the lock
      }
      auto& from = urgent_.empty() ? queue_ : urgent_;
      fn = std::move(from.front());
      from.pop_front();
    }
    fn();
  }
}

void ConsoleHost::Quit() {
  PostUrgent([this] {
    std::lock_guard lock(mutex_);
    quit_ = true;
  });
}

void ConsoleHost::Print(const std::string& line) {
  printer_.Print(line);
}

std::string ConsoleHost::GetControlText(int id) {
  return texts_[id];
}

void ConsoleHost::SetControlText(int id, const std::string& text) {
  texts_[id] = text;
  // Like an edit control, setting the text raises the change notification.
  if (window_ == nullptr) return;
  if (id == kIdPort) window_->OnPortChange();
  if (id == kIdUsers) window_->OnUsersChange();
}

int ConsoleHost::ListClientWidth(int list) {
  return list == kIdEventLog ? kEventLogWidth : kUserListWidth;
}

void ConsoleHost::ListInsertColumn(int list, int column, const std::string& heading, int) {
  auto& headings = lists_[list].headings;
  const auto at =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(column, 0)), headings.size());
  headings.insert(headings.begin() + static_cast<long>(at), heading);
}

void ConsoleHost::ListSetExtendedStyle(int, std::uint32_t) {}

int ConsoleHost::ListInsertItem(int list, int index, const std::string& text) {
  auto& rows = lists_[list].rows;
  const auto at = std::min<std::size_t>(static_cast<std::size_t>(std::max(index, 0)), rows.size());
  rows.insert(rows.begin() + static_cast<long>(at), std::vector<std::string>{text});
  return static_cast<int>(at);
}

void ConsoleHost::ListSetItemText(int list, int index, int column, const std::string& text) {
  auto& rows = lists_[list].rows;
  if (index < 0 || static_cast<std::size_t>(index) >= rows.size() || column < 0) return;
  auto& row = rows[static_cast<std::size_t>(index)];
  if (row.size() <= static_cast<std::size_t>(column))
    row.resize(static_cast<std::size_t>(column) + 1);
  row[static_cast<std::size_t>(column)] = text;
  // An event row is complete once its time is set: print it as one line.
  if (list == kIdEventLog && column == 1) Print(text + "  " + EscapeForLog(row[0]));
}

std::string ConsoleHost::ListGetItemText(int list, int index, int column) {
  auto& rows = lists_[list].rows;
  if (index < 0 || static_cast<std::size_t>(index) >= rows.size() || column < 0) return {};
  const auto& row = rows[static_cast<std::size_t>(index)];
  return static_cast<std::size_t>(column) < row.size() ? row[static_cast<std::size_t>(column)]
                                                       : std::string();
}

int ConsoleHost::ListItemCount(int list) {
  return static_cast<int>(lists_[list].rows.size());
}

void ConsoleHost::ListDeleteItem(int list, int index) {
  auto& rows = lists_[list].rows;
  if (index < 0 || static_cast<std::size_t>(index) >= rows.size()) return;
  rows.erase(rows.begin() + static_cast<long>(index));
}

void ConsoleHost::ListDeleteAllItems(int list) {
  lists_[list].rows.clear();
}

void ConsoleHost::PostToHost(std::function<void()> fn) {
  Push(queue_, std::move(fn));
}

void ConsoleHost::PostUrgent(std::function<void()> fn) {
  Push(urgent_, std::move(fn));
}

void ConsoleHost::Push(std::deque<std::function<void()>>& queue, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (closed_ || quit_) return;
  queue.push_back(std::move(fn));
  wake_.notify_one();
}

}  // namespace quorvane
