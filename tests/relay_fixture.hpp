#pragma once
// A relay on 127.0.0.1 with four slots, bans and mutes, as the console runs it, on a
// RelayApp's I/O thread; its reports are collected.
//
// Thread rule: the test's thread; OnIo runs work on the I/O thread and waits.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>

#include "app/relay_app.hpp"
#include "support.hpp"

namespace quorvane::test {

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "quorvane_relay_" + std::to_string(std::random_device()()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    ServerLimits limits = TestServer::DefaultLimits();
    limits.bind_address = "127.0.0.1";
    app_ = std::make_unique<RelayApp>(limits);
    relay_port_ = OnIo([this] {
      app_->server().SetWindow(&report_);
      CServer started(app_->io(), 0, 4, &report_, app_->limits());
      app_->server().CopyFrom(started);
      app_->server().SetUserCount(4);
      app_->server().StartAccepting();
      app_->EnableBans(dir_ + "/bans.txt");
      AddTextGates();  // before the mutes, as the hosts add them
      app_->EnableMutes(dir_ + "/mutes.txt");
      return app_->server().LocalPort();
    });
  }
  // Adds a fixture's own text gates; on the I/O thread, during SetUp.
  virtual void AddTextGates() {}
  void TearDown() override {
    app_->Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Runs fn on the I/O thread and returns its result.
  template <typename F>
  auto OnIo(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    app_->Post([&task] { task(); });
    return result.get();
  }

  std::string dir_;
  CollectingReport report_;
  std::unique_ptr<RelayApp> app_;
  std::uint16_t relay_port_ = 0;
};

}  // namespace quorvane::test
