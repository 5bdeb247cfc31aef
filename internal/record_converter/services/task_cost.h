// What a conversion task costs the machine while it is in flight, and the ledger that admits
// tasks by that cost (MAX_TASKS_PROCESSING_CORES).
//
// A cost is in thousandths of a core: the share of the machine's CPUs a task keeps busy while it
// runs alone, as measured for each kind on the 2-core benchmark machine (bench/README.md):
//   TS remux          100   ffmpeg copies packets (0.0014 CPU s per MiB); the rest is the
//                           transfers and AES, mostly waiting on the storage: 0.09 of a core
//                           measured over whole tasks on far storage
//   Ogg to MP3       1000   one encoder thread (0.007 CPU s per second of media)
//   WebM, Matroska   1900   libx264 keeps nearly every core busy (1.83 of 2 at 720p25, 1.9 at
//                           1080p30) until ffprobe has read the frame size, then 1000 plus 900 x
//                           the pixel rate over 720p25's (at most 900): 1225 at 360p25, 1900 from
//                           720p25 up; 1000 for a file without video
//   MP4               10    registered as it is: a record and a status call
//   after ffmpeg      100   encryption and upload of the converted file
// Memory per kind (peak RSS of ffmpeg): TS and Ogg 57 MiB; WebM 60 MiB + 120 MiB per megapixel of
// frame (172 MiB at 720p, 308 MiB at 1080p).
//
// The ledger is safe from any thread. With a budget of 0 it admits everything and counts nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/record_converter/ffmpeg/limits.h"

namespace rc::services {

using MilliCores = int64_t;

inline constexpr MilliCores kRemuxCost = 100;
inline constexpr MilliCores kAudioCost = 1000;
inline constexpr MilliCores kVideoCost = 1900;
inline constexpr MilliCores kRegisteredCost = 10;
inline constexpr MilliCores kUploadCost = 100;

// The estimate at fetch, from the source key's kind alone (recording::OfKey): what its
// conversion needs at most. A key without a known kind fails at once and costs next to nothing.
MilliCores EstimateByKey(std::string_view sourceKey);

// The estimate once ffprobe has read the recording (kind and figures as the conversion sees them).
MilliCores EstimateProbed(ffmpeg::Invocation kind, const ffmpeg::Probed& probed);

class CostLedger {
 public:
  // budget: the most the tasks in flight may cost together before no more is fetched; 0: off.
  explicit CostLedger(MilliCores budget);
  CostLedger(const CostLedger&) = delete;
  CostLedger& operator=(const CostLedger&) = delete;

  bool enabled() const { return budget_ > 0; }
  MilliCores budget() const { return budget_; }
  MilliCores InFlight() const { return total_.load(); }

  // Whether another task may be fetched: when off, always; else while the tasks in flight cost
  // less than the budget. So a task whose cost alone passes the budget runs when nothing else is
  // in flight, and the last task admitted may take the total above the budget by its own cost.
  bool HasRoom() const { return !enabled() || total_.load() < budget_; }

  // One task's share of the total, released when it is destroyed. Used by one thread at a time.
  class Entry {
   public:
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    MilliCores cost() const { return cost_; }
    // The task's estimate changed (the probe read it, its conversion ended).
    void Update(MilliCores cost);

   private:
    friend class CostLedger;
    Entry(CostLedger* ledger, MilliCores cost) : ledger_(ledger), cost_(cost) {}
    CostLedger* ledger_;
    MilliCores cost_;
  };

  // Counts a fetched task at cost. The ledger must outlive the entry.
  std::unique_ptr<Entry> Admit(MilliCores cost);

 private:
  void Add(MilliCores delta);

  const MilliCores budget_;
  std::atomic<MilliCores> total_{0};
};

}  // namespace rc::services
