/*
 * Copies the conversion settings one by one into the limits given to ffmpeg, without scaling,
 * checking or filling in defaults, so units and zero values pass through exactly as configured.
 */
#include "internal/record_converter/services/convert_limits.h"

namespace rc::services {

ffmpeg::Limits ConvertLimits(const config::Convert& c) {
  ffmpeg::Limits l;
  l.ProbeTimeoutSec = c.ProbeTimeoutSec;
  l.MinBytesPerSec = c.MinBytesPerSec;
  l.MaxDurationSec = c.MaxDurationSec;
  l.MaxFramePixels = c.MaxFramePixels;
  l.MaxFrameRate = c.MaxFrameRate;
  l.MaxFrameGapSec = c.MaxFrameGapSec;
  l.MaxSilenceSec = c.MaxSilenceSec;
  l.TimeoutSec = c.TimeoutSec;
  l.TimeoutPercent = c.TimeoutPercent;
  l.CpuSec = c.CpuSec;
  l.CpuPercent = c.CpuPercent;
  l.MemoryMB = c.MemoryMB;
  l.OutputMB = c.OutputMB;
  l.OutputPercent = c.OutputPercent;
  return l;
}

}  // namespace rc::services
