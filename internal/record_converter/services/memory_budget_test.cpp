/*
 * Exercises admission to a shared memory budget, then checks the estimates and the budget size
 * that feed it against tables. Blocking acquires run on async threads, and a future still unready
 * after a moment counts as waiting. The queue's order matters in these tests, so each waiter is
 * seen to block before the next one is started.
 */
#include "internal/record_converter/services/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "config/config.h"
#include "internal/record_converter/services/memory_estimate.h"

namespace rc::services {
namespace {

using namespace std::chrono_literals;

// Whether f is still waiting after a moment.
template <typename T>
bool Waiting(std::future<T>& f) {
  return f.wait_for(50ms) == std::future_status::timeout;
}

// Of 1000 MiB, a takes 600; b's 500 would make 1100, while c's 300 would make only 900. Once a
// releases, b and c fit together at 800.
TEST(MemoryBudgetTest, ConversionsWaitForRoomInTurnAndHoldTheirEstimate) {
  MemoryBudget budget(1000 * kMiB);
  auto a = budget.Admit(600 * kMiB);
  auto b = budget.Admit(500 * kMiB);
  auto c = budget.Admit(300 * kMiB);
  EXPECT_EQ(budget.Wanted(), 1400 * kMiB);
  EXPECT_FALSE(budget.HasRoom());

  // No stop is requested on this source, so a wait on its token can end only by getting room.
  std::stop_source never;
  EXPECT_EQ(a->Acquire(never.get_token()), 600 * kMiB);
  EXPECT_EQ(budget.Held(), 600 * kMiB);
  // b does not fit beside a; c would, but waits behind b.
  auto bHeld = std::async(std::launch::async, [&] { return b->Acquire(never.get_token()); });
  // Also gives b time to join the queue before c is started; with c in front, c would get its room
  // at once and the next check would fail.
  ASSERT_TRUE(Waiting(bHeld));
  auto cHeld = std::async(std::launch::async, [&] { return c->Acquire(never.get_token()); });
  ASSERT_TRUE(Waiting(cHeld));
  a->Release();
  EXPECT_EQ(bHeld.get(), 500 * kMiB);
  EXPECT_EQ(cHeld.get(), 300 * kMiB);
  EXPECT_EQ(budget.Held(), 800 * kMiB);
  // A released conversion's estimate stays wanted until its task ends.
  EXPECT_EQ(budget.Wanted(), 1400 * kMiB);
  // a has already released its room, so dropping it lowers only the wanted sum. Dropping b lowers
  // both: held goes from 800 to 300, wanted from 1400 to 300.
  a.reset();
  b.reset();
  EXPECT_EQ(budget.Held(), 300 * kMiB);
  EXPECT_EQ(budget.Wanted(), 300 * kMiB);
  EXPECT_TRUE(budget.HasRoom());
}

TEST(MemoryBudgetTest, AnEstimateAboveTheBudgetRunsAloneWithAllOfIt) {
  MemoryBudget budget(1000 * kMiB);
  std::stop_source never;
  auto small = budget.Admit(100 * kMiB);
  auto huge = budget.Admit(1800 * kMiB);
  ASSERT_EQ(small->Acquire(never.get_token()), 100 * kMiB);
  auto hugeHeld = std::async(std::launch::async, [&] { return huge->Acquire(never.get_token()); });
  ASSERT_TRUE(Waiting(hugeHeld));
  // Destroying the claim frees its room without a call to Release, which leaves no conversion
  // running and lets huge in.
  small.reset();
  // The 1800 MiB estimate is cut to the 1000 MiB budget, so the bound returned is smaller than the
  // estimate.
  EXPECT_EQ(hugeHeld.get(), 1000 * kMiB);
  EXPECT_EQ(budget.Held(), 1000 * kMiB);
  // Nothing else starts beside it.
  auto next = budget.Admit(10 * kMiB);
  auto nextHeld = std::async(std::launch::async, [&] { return next->Acquire(never.get_token()); });
  ASSERT_TRUE(Waiting(nextHeld));
  huge->Release();
  EXPECT_EQ(nextHeld.get(), 10 * kMiB);
}

// With 700 MiB held, first needs 500 and cannot fit. second needs 200 and would make 900, but has
// to stay behind first until first gives up.
TEST(MemoryBudgetTest, AStoppedWaitHoldsNothingAndLetsTheNextOneIn) {
  MemoryBudget budget(1000 * kMiB);
  std::stop_source never;
  std::stop_source shutdown;
  auto running = budget.Admit(700 * kMiB);
  auto first = budget.Admit(500 * kMiB);
  auto second = budget.Admit(200 * kMiB);
  ASSERT_EQ(running->Acquire(never.get_token()), 700 * kMiB);
  auto firstHeld =
      std::async(std::launch::async, [&] { return first->Acquire(shutdown.get_token()); });
  ASSERT_TRUE(Waiting(firstHeld));
  auto secondHeld =
      std::async(std::launch::async, [&] { return second->Acquire(never.get_token()); });
  ASSERT_TRUE(Waiting(secondHeld));
  // Only first waits on this source's token, so the stop ends its wait and leaves second in the
  // queue.
  shutdown.request_stop();
  EXPECT_EQ(firstHeld.get(), std::nullopt);
  // second fits beside the running one and no longer waits behind first.
  EXPECT_EQ(secondHeld.get(), 200 * kMiB);
  EXPECT_EQ(budget.Held(), 900 * kMiB);
}

TEST(MemoryBudgetTest, OffCountsNothingAndNeverWaits) {
  MemoryBudget budget(0);
  std::stop_source never;
  auto a = budget.Admit(5000 * kMiB);
  auto b = budget.Admit(5000 * kMiB);
  EXPECT_TRUE(budget.HasRoom());
  // The result is a present value of 0, meaning no bound, and not the empty optional that a
  // stopped wait gives.
  EXPECT_EQ(a->Acquire(never.get_token()), 0);
  EXPECT_EQ(b->Acquire(never.get_token()), 0);
  EXPECT_EQ(budget.Held(), 0);
  EXPECT_EQ(budget.Wanted(), 0);
}

// Sixteen threads each admit, acquire and drop twenty claims, while the test keeps its own sum of
// what is held, apart from the budget's counters, and records the highest value seen.
TEST(MemoryBudgetTest, ManyTasksNeverHoldMoreThanTheBudget) {
  constexpr Bytes kBudget = 1000 * kMiB;
  MemoryBudget budget(kBudget);
  std::atomic<Bytes> holding{0};
  std::atomic<Bytes> most{0};
  std::vector<std::thread> threads;
  threads.reserve(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      std::stop_source never;
      for (int round = 0; round < 20; ++round) {
        // Estimates run from 100 to 1150 MiB in steps of 150, so the largest exceeds the budget
        // and takes the path where a conversion runs alone.
        auto claim = budget.Admit((100 + 150 * ((i + round) % 8)) * kMiB);
        auto held = claim->Acquire(never.get_token());
        ASSERT_TRUE(held.has_value());
        // fetch_add returns the sum before the addition, so this thread's share is added again to
        // get the sum that includes it.
        const Bytes now = holding.fetch_add(*held) + *held;
        Bytes seen = most.load();
        // A failed exchange reloads seen, so the loop ends once this thread's value is stored or
        // another thread has stored one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // Comes before the claim is destroyed at the end of the round. The other way round,
        // another thread could be let in and counted while this share was still in the sum.
        holding.fetch_sub(*held);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), kBudget);
  EXPECT_GT(most.load(), 0);
  EXPECT_EQ(budget.Held(), 0);
  EXPECT_EQ(budget.Wanted(), 0);
}

TEST(MemoryEstimateTest, EstimatesLieAboveTheMeasuredPeaks) {
  // Peaks measured with the service's video invocation and libx264's threads (memory_estimate.h).
  const struct {
    const char* what;
    int64_t width, height, threads;
    Bytes measured;
  } cases[] = {
      {"1080p, 2 threads", 1920, 1080, 2, 317 * kMiB},
      {"3840x2160, 2 threads", 3840, 2160, 2, 996 * kMiB},
      {"4096x2304, 2 threads", 4096, 2304, 2, 1125 * kMiB},
      {"5120x2880, 2 threads", 5120, 2880, 2, 1752 * kMiB},
      {"1080p, 4 threads", 1920, 1080, 4, 364 * kMiB},
      {"3840x2160, 4 threads", 3840, 2160, 4, 1143 * kMiB},
      {"5120x2880, 4 threads", 5120, 2880, 4, 2005 * kMiB},
      {"1080p, 22 threads", 1920, 1080, 22, 765 * kMiB},
      {"5120x2880, 22 threads", 5120, 2880, 22, 4243 * kMiB},
  };
  for (const auto& c : cases) {
    ffmpeg::Probed probed;
    probed.Read = true;
    probed.Width = c.width;
    probed.Height = c.height;
    // For 1080p with 2 threads the estimate is 341 MiB, which lies between the measured 317 and
    // the upper limit of about 364.
    const Bytes estimate = MemoryProbed(ffmpeg::Invocation::kVideo, probed, c.threads);
    EXPECT_GE(estimate, c.measured) << c.what;
    // Not so far above that it wastes the budget.
    EXPECT_LE(estimate, c.measured * 115 / 100) << c.what;
  }
  ffmpeg::Probed unread;
  ffmpeg::Probed audioOnly;
  audioOnly.Read = true;
  // A recording that could not be read gets the same 1080p assumption as a video key, so the two
  // estimates agree.
  EXPECT_EQ(MemoryProbed(ffmpeg::Invocation::kVideo, unread, 2), MemoryByKey("a/b/r.webm", 2));
  EXPECT_EQ(MemoryProbed(ffmpeg::Invocation::kVideo, audioOnly, 2), kLightConversionMemory);
  EXPECT_EQ(MemoryProbed(ffmpeg::Invocation::kRemux, unread, 2), kLightConversionMemory);
  EXPECT_EQ(MemoryByKey("a/b/r.ts.enc", 2), kLightConversionMemory);
  EXPECT_EQ(MemoryByKey("a/b/r.ogg", 2), kLightConversionMemory);
  EXPECT_EQ(MemoryByKey("a/b/r.mp4", 2), 0);
  EXPECT_GT(MemoryByKey("a/b/r.mkv", 8), MemoryByKey("a/b/r.mkv", 2));
  EXPECT_EQ(EncoderThreads(3), 3);
  // The result depends on the machine's CPU count; a single CPU gives (3 + 1) / 2 = 2, the
  // smallest possible value.
  EXPECT_GE(EncoderThreads(0), 2);
}

// With a limit of 1536 MiB, 30 of own memory and 128 of headroom leave 1378. With a limit of 100
// the remainder is -58, which is raised to 1 MiB so that the budget stays on.
TEST(MemoryEstimateTest, TheBudgetComesFromTheSettingOrTheControlGroup) {
  const struct {
    const char* what;
    int32_t budget_mb, headroom_mb;
    std::optional<Bytes> limit;
    Bytes own;
    Bytes want;
  } cases[] = {
      {"no limit, no setting: none", 0, 128, std::nullopt, 30 * kMiB, 0},
      {"limit less own memory and headroom", 0, 128, 1536 * kMiB, 30 * kMiB, 1378 * kMiB},
      {"the setting wins over the limit", 1000, 128, 1536 * kMiB, 30 * kMiB, 1000 * kMiB},
      {"the setting without a limit", 700, 128, std::nullopt, 0, 700 * kMiB},
      {"a limit below what the service keeps", 0, 128, 100 * kMiB, 30 * kMiB, kMiB},
  };
  for (const auto& c : cases) {
    config::RecordConverter settings;
    settings.MemoryBudgetMB = c.budget_mb;
    settings.MemoryHeadroomMB = c.headroom_mb;
    EXPECT_EQ(MemoryBudgetBytes(settings, c.limit, c.own), c.want) << c.what;
  }
}

}  // namespace
}  // namespace rc::services
