#include "app/relay_app.hpp"

#include <future>

#include "platform/sockets.hpp"

namespace quorvane {

RelayApp::RelayApp(ServerLimits limits)
    : work_(io_.get_executor()), limits_(std::move(limits)), g_server(io_, limits_) {
  thread_ = std::thread([this] { io_.run(); });
}

RelayApp::~RelayApp() {
  Shutdown();
}

void RelayApp::Post(std::function<void()> fn) {
  asio::post(io_, std::move(fn));
}

void RelayApp::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // The server gets its grace time to deliver the shutdown notices; the wait
  // here is bounded in any case so the program always ends.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  Post([this, done] { g_server.Shutdown([done] { done->set_value(); }); });
  finished.wait_for(limits_.shutdown_grace + std::chrono::seconds(2));
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quorvane
