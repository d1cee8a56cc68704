#include "ui/console/console_host.hpp"

#include "app/log_text.hpp"

namespace quorvane {
namespace {

constexpr std::size_t kEventText = ColumnIndex(kEventsTable, "event");
constexpr std::size_t kEventTime = ColumnIndex(kEventsTable, "time");
static_assert(kEventText < kEventsTable.columns.size() && kEventTime < kEventsTable.columns.size());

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
        // What was waiting when the end came still runs, in order (the
        // server's last rows, the row that says why the program ends);
        // nothing posted from now on is taken.
        for (auto& waiting : dropped) waiting();
        return;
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

void ConsoleHost::RowAdded(const TableSpec& table, const TableRows::Row& row) {
  if (table.name == kEventsTable.name)
    Print(row[kEventTime] + "  " + EscapeForLog(row[kEventText]));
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
