/*
 * Takes one lock name three times within a single process: refused while the first holder keeps
 * it, granted again after the release.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>

namespace qvn {
namespace {

TEST(InstanceLockTest, SecondTakerIsRefusedUntilTheFirstReleases) {
  const std::string name = "Local\\Quorvane-lock-test-" +
                           std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  auto first = TryLockSingleInstance(name);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->has_value());

  // No second process is needed: on POSIX, flock treats each separate open of the file as a rival.
  auto second = TryLockSingleInstance(name);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_FALSE(second->has_value());

  (**first)();
  auto third = TryLockSingleInstance(name);
  ASSERT_TRUE(third.has_value() && third->has_value());
  (**third)();
}

}  // namespace
}  // namespace qvn
