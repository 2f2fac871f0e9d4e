// The registered data directory is set once and never changes afterwards.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "data_dir.h"

namespace ostrand {
namespace {

TEST(RegisteredDataDir, FirstRegistrationWins) {
  EXPECT_FALSE(registered_data_dir());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] { register_data_dir("/data/" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  auto first = registered_data_dir();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->string().starts_with("/data/"));
  register_data_dir("/later");
  EXPECT_EQ(registered_data_dir(), first);
}

}  // namespace
}  // namespace ostrand
