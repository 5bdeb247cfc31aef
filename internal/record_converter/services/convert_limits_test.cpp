/*
 * Fills the settings through a table of pointers, each with a different value, converts them and
 * compares the limits as one list.
 */
#include "internal/record_converter/services/convert_limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace rc::services {
namespace {

// Each setting lands in its own field: every field of the configuration gets a value of its own.
TEST(ConvertLimitsTest, EachSettingReachesItsBound) {
  config::Convert c;
  // The list of limits compared below must keep this order, since values are matched by position.
  int32_t* fields[] = {&c.ProbeTimeoutSec, &c.MinBytesPerSec, &c.MaxDurationSec, &c.MaxFramePixels,
                       &c.MaxFrameRate,    &c.MaxFrameGapSec, &c.MaxSilenceSec,  &c.TimeoutSec,
                       &c.TimeoutPercent,  &c.CpuSec,         &c.CpuPercent,     &c.MemoryMB,
                       &c.OutputMB,        &c.OutputPercent};
  std::vector<int64_t> want;
  for (int32_t* f : fields) {
    *f = 1000 + static_cast<int32_t>(want.size());
    // The value comes from the count stored so far: the first setting gets 1000, the fourteenth
    // 1013, so two swapped fields make the comparison fail.
    want.push_back(*f);
  }
  const ffmpeg::Limits l = ConvertLimits(c);
  EXPECT_EQ((std::vector<int64_t>{l.ProbeTimeoutSec, l.MinBytesPerSec, l.MaxDurationSec,
                                  l.MaxFramePixels, l.MaxFrameRate, l.MaxFrameGapSec,
                                  l.MaxSilenceSec, l.TimeoutSec, l.TimeoutPercent, l.CpuSec,
                                  l.CpuPercent, l.MemoryMB, l.OutputMB, l.OutputPercent}),
            want);
  EXPECT_EQ(l.Threads, 0);
}

}  // namespace
}  // namespace rc::services
