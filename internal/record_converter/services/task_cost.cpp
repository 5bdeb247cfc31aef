/*
 * Estimates a task's cost, from the kind its source key shows or from what was probed, and sums
 * the estimates of admitted tasks in a ledger. An entry remembers the amount it has added to the
 * total, so Update adds just the difference and destruction takes back what is left.
 */
#include "internal/record_converter/services/task_cost.h"

#include <algorithm>

#include "internal/record_converter/recording/recording_kind.h"

namespace rc::services {
namespace {

// The pixel rate from which a transcode keeps the benchmark machine's cores as busy as it can.
constexpr double kBusyPixelRate = 1280.0 * 720.0 * 25.0;

}  // namespace

MilliCores EstimateByKey(std::string_view sourceKey) {
  switch (recording::OfKey(sourceKey).kind) {
    case recording::Kind::kTransportStream: return kRemuxCost;
    case recording::Kind::kOgg: return kAudioCost;
    case recording::Kind::kMatroska: return kVideoCost;
    case recording::Kind::kMp4:
    case recording::Kind::kUnknown: break;
  }
  return kRegisteredCost;
}

MilliCores EstimateProbed(ffmpeg::Invocation kind, const ffmpeg::Probed& probed) {
  switch (kind) {
    case ffmpeg::Invocation::kRemux: return kRemuxCost;
    case ffmpeg::Invocation::kAudio: return kAudioCost;
    case ffmpeg::Invocation::kVideo: break;
  }
  // What ffprobe could not read keeps the estimate of its kind.
  if (!probed.Read) return kVideoCost;
  // Without a picture size there is no pixel rate to scale by, so the audio cost stands.
  if (probed.Width <= 0 || probed.Height <= 0) return kAudioCost;
  const double rate = static_cast<double>(probed.Width) * static_cast<double>(probed.Height) *
                      (probed.FrameRate > 0 ? probed.FrameRate : 30.0);
  // 640x360 at 25 frames a second is 5,760,000 pixels, a quarter of kBusyPixelRate: the result
  // lies a quarter of the way from kAudioCost to kVideoCost, and never above the latter.
  const double share = std::min(1.0, rate / kBusyPixelRate);
  return kAudioCost + static_cast<MilliCores>(share * static_cast<double>(kVideoCost - kAudioCost));
}

CostLedger::CostLedger(MilliCores budget) : budget_(std::max<MilliCores>(0, budget)) {}

std::unique_ptr<CostLedger::Entry> CostLedger::Admit(MilliCores cost) {
  // With the ledger off the entry holds 0, so its end has nothing to take back.
  std::unique_ptr<Entry> entry(new Entry(this, enabled() ? cost : 0));
  Add(entry->cost_);
  return entry;
}

void CostLedger::Add(MilliCores delta) {
  if (!enabled() || delta == 0) return;
  total_.fetch_add(delta);
}

CostLedger::Entry::~Entry() { ledger_->Add(-cost_); }

void CostLedger::Entry::Update(MilliCores cost) {
  if (!ledger_->enabled()) return;
  // Negative when the estimate drops, which frees room.
  const MilliCores delta = cost - cost_;
  cost_ = cost;
  ledger_->Add(delta);
}

}  // namespace rc::services
