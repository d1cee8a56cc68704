/*
 * Keeps the live connections by id as weak pointers and gives out ids. It also runs the program's
 * shutdown. Shutdown gives each registered connection its farewell and closes the rest, then a
 * grace timer closes whatever still lives. done runs once, as soon as the set is empty, reached
 * through Close, the timer or the final check. CloseAfter closes a chosen group after a delay,
 * skipping those already gone.
 */
#include "server/connection_set.hpp"

#include "protocol/wire.hpp"

namespace quorvane {

ConnectionSet::~ConnectionSet() {
  // Last resort for a server torn down without Shutdown: one non-blocking
  // attempt at the shutdown notice, then close.
  for (auto& c : Snapshot()) {
    if (c->IsRegistered()) {
      error_code ignored;
      c->socket.non_blocking(true, ignored);
      c->socket.write_some(asio::buffer(wire::kShutdownNotice), ignored);
    }
    c->Close();
  }
}

std::shared_ptr<Connection> ConnectionSet::Add(Socket socket) {
  auto conn = std::make_shared<Connection>(std::move(socket), next_id_++);
  // Held weakly: ownership stays with the slot and pending operations.
  live_.emplace(conn->id, conn);
  return conn;
}

void ConnectionSet::Close(const std::shared_ptr<Connection>& conn) {
  if (!conn) return;
  conn->Close();
  live_.erase(conn->id);
  CheckShutdownDone();
}

std::vector<std::shared_ptr<Connection>> ConnectionSet::Snapshot() const {
  std::vector<std::shared_ptr<Connection>> conns;
  conns.reserve(live_.size());
  for (const auto& [id, weak] : live_) {
    if (auto c = weak.lock()) conns.push_back(std::move(c));
  }
  return conns;
}

void ConnectionSet::Shutdown(
    std::chrono::milliseconds grace,
    const std::function<void(const std::shared_ptr<Connection>&)>& farewell,
    std::function<void()> done) {
  shutting_down_ = true;
  shutdown_done_ = std::move(done);
  for (auto& c : Snapshot()) {
    if (c->IsRegistered()) {
      farewell(c);
    } else {
      Close(c);
    }
  }
  grace_timer_ = std::make_unique<Timer>(io_.get_executor(), grace);
  grace_timer_->async_wait([this, alive = std::weak_ptr<bool>(alive_)](const error_code& ec) {
    // A lost alive_ means the set is destroyed and this would dangle.
    if (ec || !alive.lock()) return;
    for (auto& c : Snapshot()) c->Close();
    live_.clear();
    CheckShutdownDone();
  });
  // With nothing left to close, done runs here at once.
  CheckShutdownDone();
}

void ConnectionSet::CloseAfter(std::vector<std::weak_ptr<Connection>> conns,
                               std::chrono::milliseconds grace) {
  if (conns.empty()) return;
  auto timer = std::make_shared<Timer>(io_.get_executor(), grace);
  timer->async_wait([this, timer, conns = std::move(conns),
                     alive = std::weak_ptr<bool>(alive_)](const error_code& ec) {
    if (ec || !alive.lock()) return;
    for (const auto& weak : conns) {
      // Skips a connection already closed, so Close and its shutdown check run once per
      // connection.
      if (auto c = weak.lock(); c && live_.contains(c->id)) Close(c);
    }
  });
}

void ConnectionSet::CheckShutdownDone() {
  if (!shutting_down_ || !live_.empty() || !shutdown_done_) return;
  if (grace_timer_) grace_timer_->cancel();
  // Moved out before the call, so a nested check cannot run done twice.
  auto done = std::move(shutdown_done_);
  shutdown_done_ = nullptr;
  done();
}

}  // namespace quorvane
