// The optional Limits section of the settings file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/limits.hpp"

namespace quorvane {
namespace {

TEST(Limits, ValidKeysApplyOthersKeepDefaults) {
  const auto path = (std::filesystem::temp_directory_path() /
                     ("quorvane_limits_" +
                      std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".ini"))
                        .string();
  {
    std::ofstream(path) << "[Settings]\nPORT=1\n[Limits]\nBIND=127.0.0.1\nOUTPUT_LIMIT=abc\n"
                           "REGISTER_TIMEOUT=5\nMAX_REGISTERING=0\nFLUSH_INTERVAL=250\n";
  }
  const ServerLimits defaults;
  const ServerLimits limits = ReadLimits(path);
  EXPECT_EQ(limits.bind_address, "127.0.0.1");
  EXPECT_EQ(limits.output_limit, defaults.output_limit);  // not a number
  EXPECT_EQ(limits.registration_deadline, std::chrono::seconds(5));
  EXPECT_EQ(limits.max_registering, defaults.max_registering);  // out of range
  EXPECT_EQ(limits.flush_interval, std::chrono::microseconds(250));
  std::remove(path.c_str());
  // No file at all: the defaults.
  EXPECT_EQ(ReadLimits(path).bind_address, defaults.bind_address);
}

}  // namespace
}  // namespace quorvane
