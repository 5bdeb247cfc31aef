/*
 * Estimates a conversion's peak memory in two stages, first from the key's kind and later from the
 * probed frame, and derives the total budget. Both stages share one video formula, so a recording
 * that could not be probed keeps the estimate its key gave.
 */
#include "internal/record_converter/services/memory_estimate.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "config/config.h"
#include "internal/record_converter/recording/recording_kind.h"

namespace rc::services {
namespace {

Bytes VideoMemory(int64_t width, int64_t height, int64_t threads) {
  const double megapixels = static_cast<double>(width) * static_cast<double>(height) / 1e6;
  const double t = static_cast<double>(threads);
  // 1080p is 2.0736 megapixels, so 4 threads give 112 + 2.0736 * 136, about 394.01, rounded up to
  // 395 MiB.
  const double mib = 80 + 8 * t + megapixels * (100 + 9 * t);
  return static_cast<Bytes>(std::ceil(mib)) * kMiB;
}

}  // namespace

int64_t EncoderThreads(int64_t threads) {
  if (threads > 0) return threads;
  // hardware_concurrency may return 0 when the count is unknown; that counts as one CPU.
  const int64_t cpus = std::max<int64_t>(1, std::thread::hardware_concurrency());
  // One and a half threads per CPU, rounded up: 3 CPUs give 5.
  return (cpus * 3 + 1) / 2;
}

Bytes MemoryByKey(std::string_view sourceKey, int64_t encoderThreads) {
  switch (recording::OfKey(sourceKey).kind) {
    case recording::Kind::kTransportStream:
    case recording::Kind::kOgg: return kLightConversionMemory;
    case recording::Kind::kMatroska: return VideoMemory(1920, 1080, encoderThreads);
    case recording::Kind::kMp4:
    case recording::Kind::kUnknown: break;
  }
  return 0;
}

Bytes MemoryProbed(ffmpeg::Invocation kind, const ffmpeg::Probed& probed, int64_t encoderThreads) {
  switch (kind) {
    case ffmpeg::Invocation::kRemux:
    case ffmpeg::Invocation::kAudio: return kLightConversionMemory;
    case ffmpeg::Invocation::kVideo: break;
  }
  if (!probed.Read) return VideoMemory(1920, 1080, encoderThreads);
  if (probed.Width <= 0 || probed.Height <= 0) return kLightConversionMemory;
  return VideoMemory(probed.Width, probed.Height, encoderThreads);
}

Bytes MemoryBudgetBytes(const config::RecordConverter& settings, std::optional<Bytes> cgroupLimit,
                        Bytes ownResident) {
  if (settings.MemoryBudgetMB > 0) return Bytes{settings.MemoryBudgetMB} * kMiB;
  if (!cgroupLimit) return 0;
  const Bytes left = *cgroupLimit - ownResident - Bytes{settings.MemoryHeadroomMB} * kMiB;
  // A budget of 0 or less would switch the limit off, so a negative remainder becomes 1 MiB.
  return std::max(left, kMiB);
}

}  // namespace rc::services
