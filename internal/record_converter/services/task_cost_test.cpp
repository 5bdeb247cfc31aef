/*
 * Checks the cost estimates and the ledger that sums them. The first two tests feed tables of keys
 * and probe figures to the estimators and compare exact costs. The others drive a ledger through
 * admission, re-estimation and release, reading the total after the steps that change it. Entries
 * give their share back on destruction, so scopes and resets in these tests are part of what is
 * checked.
 */
#include "internal/record_converter/services/task_cost.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rc::services {
namespace {

// The last extension decides, looked up beneath a trailing ".enc". A dot in a directory name
// doesn't count, and the match is case-sensitive: "rec.WEBM" costs 10 like an unknown kind.
TEST(TaskCostTest, EstimateByKeyFollowsTheKind) {
  const std::pair<const char*, MilliCores> cases[] = {
      {"org/ev/rec.ts", kRemuxCost},           {"org/ev/rec.ts.enc", kRemuxCost},
      {"org/ev/rec.webm", kVideoCost},         {"org/ev/rec.mkv.enc", kVideoCost},
      {"org/ev/rec.ogg", kAudioCost},          {"org/ev/rec.mp4", kRegisteredCost},
      {"org/ev/rec.mp4.enc", kRegisteredCost}, {"org/ev/rec.avi", kRegisteredCost},
      {"org/ev/rec", kRegisteredCost},         {"org/v.webm/rec", kRegisteredCost},
      {"org/ev/rec.WEBM", kRegisteredCost},
  };
  for (const auto& [key, cost] : cases) EXPECT_EQ(EstimateByKey(key), cost) << key;
}

TEST(TaskCostTest, TheProbeRefinesAVideoByItsPixelRate) {
  auto video = [](int64_t w, int64_t h, double fps) {
    ffmpeg::Probed p;
    p.Read = true;
    p.Width = w;
    p.Height = h;
    p.FrameRate = fps;
    p.AudioStreams = 1;
    return p;
  };
  ffmpeg::Probed unread;
  ffmpeg::Probed audioOnly;
  audioOnly.Read = true;
  audioOnly.AudioStreams = 1;
  struct Case {
    const char* name;
    ffmpeg::Invocation kind;
    ffmpeg::Probed probed;
    MilliCores cost;
  };
  // A video costs 1000 + 900 x its pixel rate over 720p25's, with the second part capped at 900.
  // 1080p30 has 2.7 times that rate and stays at 1900; 640x360 at an assumed 30 frames has 0.3 of
  // it, so 1000 + 270 = 1270.
  const Case cases[] = {
      {"1080p30", ffmpeg::Invocation::kVideo, video(1920, 1080, 30), kVideoCost},
      {"720p25 keeps the cores as busy as it can", ffmpeg::Invocation::kVideo, video(1280, 720, 25),
       kVideoCost},
      // 640x360 at 25 frames is a quarter of 720p25's pixel rate.
      {"360p25", ffmpeg::Invocation::kVideo, video(640, 360, 25), 1225},
      {"no frame rate declared counts 30", ffmpeg::Invocation::kVideo, video(640, 360, 0), 1270},
      {"no video stream", ffmpeg::Invocation::kVideo, audioOnly, kAudioCost},
      {"unread keeps its kind's estimate", ffmpeg::Invocation::kVideo, unread, kVideoCost},
      {"remux", ffmpeg::Invocation::kRemux, video(1920, 1080, 30), kRemuxCost},
      {"audio", ffmpeg::Invocation::kAudio, audioOnly, kAudioCost},
  };
  for (const Case& c : cases) EXPECT_EQ(EstimateProbed(c.kind, c.probed), c.cost) << c.name;
}

TEST(TaskCostTest, RoomWhileTheTotalIsBelowTheBudget) {
  CostLedger ledger(2000);
  ASSERT_TRUE(ledger.enabled());
  EXPECT_TRUE(ledger.HasRoom()) << "nothing in flight";
  {
    // A task that costs more than the whole budget is admitted alone.
    auto big = ledger.Admit(3000);
    EXPECT_EQ(ledger.InFlight(), 3000);
    EXPECT_FALSE(ledger.HasRoom());
  }
  EXPECT_EQ(ledger.InFlight(), 0);
  auto remux = ledger.Admit(kRemuxCost);
  auto video = ledger.Admit(kVideoCost);
  EXPECT_EQ(ledger.InFlight(), kRemuxCost + kVideoCost);
  // 100 + 1900 equals the budget of 2000 exactly, and room needs a total strictly below it.
  EXPECT_FALSE(ledger.HasRoom());
  // The probe found a small picture, then the conversion ended: room again.
  video->Update(1225);
  EXPECT_EQ(ledger.InFlight(), kRemuxCost + 1225);
  EXPECT_TRUE(ledger.HasRoom());
  video->Update(kUploadCost);
  EXPECT_EQ(video->cost(), kUploadCost);
  EXPECT_EQ(ledger.InFlight(), kRemuxCost + kUploadCost);
  video.reset();
  remux.reset();
  EXPECT_EQ(ledger.InFlight(), 0);
}

TEST(TaskCostTest, WithoutABudgetNothingIsCountedAndThereIsAlwaysRoom) {
  CostLedger ledger(0);
  EXPECT_FALSE(ledger.enabled());
  auto a = ledger.Admit(kVideoCost);
  auto b = ledger.Admit(kVideoCost);
  // Update must skip the total as Admit does, or the change of -900 would show up in it.
  b->Update(kAudioCost);
  EXPECT_EQ(ledger.InFlight(), 0);
  EXPECT_TRUE(ledger.HasRoom());
  // A negative budget is clamped to 0, which means off.
  EXPECT_EQ(CostLedger(-5).budget(), 0);
}

TEST(TaskCostTest, ConcurrentTasksLeaveTheTotalAtZero) {
  CostLedger ledger(4000);
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&ledger, i] {
      for (int n = 0; n < 1000; ++n) {
        auto e = ledger.Admit(kVideoCost);
        // Adding i gives each thread its own deltas, so a lost or doubled change is unlikely to
        // cancel out in the final total.
        e->Update(EstimateProbed(ffmpeg::Invocation::kAudio, {}) + i);
        e->Update(kUploadCost);
      }
    });
  }
  // The joins come first: the threads hold the ledger by reference, and the total is final only
  // once their entries are gone.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ledger.InFlight(), 0);
}

}  // namespace
}  // namespace rc::services
