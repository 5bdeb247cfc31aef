// What a conversion's ffmpeg needs in resident memory at its peak, by kind and frame size, and
// the budget of memory the service's conversions may use.
//
// Measured peaks (maximum resident set of ffmpeg with the service's invocations, 8 s test
// recordings in VP8 with Opus, docs/memory-and-admission.md):
//   TS remux, Ogg to MP3      57 MiB whatever the recording
//   WebM/Matroska transcode   grows with the frame and libx264's threads T:
//                              T=2: 1080p 317 MiB, 3840x2160 996, 4096x2304 1125, 5120x2880 1752
//                              T=4: 1080p 364 MiB, 3840x2160 1143, 4096x2304 1291, 5120x2880 2005
//                              T=22 (libx264's own choice on 15 cores): 1080p 765, 5120x2880 4243
// The video estimate is (80 + 8 T) MiB + (100 + 9 T) MiB per megapixel of frame, 5-10% above
// every measured peak. Without a thread count of its own libx264 takes 1.5 threads per CPU it can
// see (the node's, not the pod's).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/record_converter/ffmpeg/limits.h"
#include "internal/record_converter/services/memory_budget.h"

namespace rc::config {
struct RecordConverter;
}

namespace rc::services {

inline constexpr Bytes kMiB = Bytes{1} << 20;
// Remux and audio transcode, with a margin for recordings unlike the measured ones.
inline constexpr Bytes kLightConversionMemory = 96 * kMiB;

// libx264's threads: threads when set (above 0), else its own choice on the CPUs it can see.
int64_t EncoderThreads(int64_t threads);

// The estimate at fetch, from the source key's kind alone (recording::OfKey): a video
// counts as 1080p until ffprobe has read its frame; keys without a conversion need nothing.
Bytes MemoryByKey(std::string_view sourceKey, int64_t encoderThreads);

// The estimate once ffprobe has read the recording; what it could not read keeps its kind's.
Bytes MemoryProbed(ffmpeg::Invocation kind, const ffmpeg::Probed& probed, int64_t encoderThreads);

// The memory budget of the conversions: MEMORY_BUDGET_MB when set; else, in a memory-limited
// control group, its limit less the service's own resident memory (ownResident) and
// MEMORY_HEADROOM_MB; else none (0). At least 1 MiB when derived from a limit.
Bytes MemoryBudgetBytes(const config::RecordConverter& settings, std::optional<Bytes> cgroupLimit,
                        Bytes ownResident);

}  // namespace rc::services
