#include "platform/libs/scope/cleanup.h"

#include <gtest/gtest.h>

namespace rc::scope {
namespace {

TEST(CleanupTest, RunsOnceOnEveryWayOut) {
  int runs = 0;
  auto early_return = [&](bool leave) {
    Cleanup count([&] { ++runs; });
    if (leave) return;
    Cleanup moved = std::move(count);  // the moved-from guard runs nothing
  };
  early_return(true);
  early_return(false);
  EXPECT_EQ(runs, 2);
  try {
    Cleanup count([&] { ++runs; });
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(runs, 3);
}

TEST(CleanupTest, CancelledRunsNothing) {
  bool ran = false;
  {
    Cleanup guard([&] { ran = true; });
    std::move(guard).Cancel();
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace rc::scope
