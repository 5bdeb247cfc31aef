/*
 * Decides from a recording's probed figures and size whether converting it is reasonable, and sets
 * the time, memory and output bounds for the probe and conversion processes. Lengths measured from
 * the packets take precedence over what the container declares, and file size is the last resort
 * for sizing the bounds. The refusal checks and the bounds share these length helpers but are
 * computed independently, and nothing is kept between calls. The bounds returned carry the text to
 * report when they are exceeded, naming the settings behind them.
 */
#include "internal/record_converter/ffmpeg/limits.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace rc::ffmpeg {

// The common cause of every refusal made here, whatever its text says.
const errors::Error ErrImplausibleRecording = errors::Error::New("implausible recording");

namespace {

constexpr int64_t kMiB = 1 << 20;
// The frame size up to which a second of video counts as one second of work.
constexpr double kPixels1080p = 1920.0 * 1080.0;

// Bytes a second at the nominal bit rate of each invocation's output: video 8000 kbit/s (its
// rate ceiling) plus 128 kbit/s of audio, audio 128 kbit/s; the remux copies what it reads.
double OutputBytesPerSec(Invocation kind) {
  switch (kind) {
    case Invocation::kVideo: return 8128.0 * 1000 / 8;
    case Invocation::kAudio: return 128.0 * 1000 / 8;
    case Invocation::kRemux: break;
  }
  return 0;
}

// The length its packets span, when they were listed.
double SpannedSeconds(const Probed& probed) {
  // Zero stands for an unknown length and makes callers fall back to another figure. The longer
  // stream counts, so a short video track under long audio is not underestimated.
  if (!probed.Packets.Read) return 0;
  return std::max(probed.Packets.VideoSpanSec, probed.Packets.AudioSpanSec);
}

// With neither a spanned nor a declared length, assumes the sparsest data allowed, which gives the
// longest plausible length: 1000000 bytes at a minimum of 1000 bytes a second count as 1000 s. The
// floor of 1 avoids dividing by zero when that minimum is off.
double MediaSeconds(const Limits& limits, const Probed& probed, int64_t size) {
  if (double spanned = SpannedSeconds(probed); spanned > 0) return spanned;
  if (probed.DurationSec > 0) return probed.DurationSec;
  return static_cast<double>(size) /
         static_cast<double>(std::max<int64_t>(limits.MinBytesPerSec, 1));
}

// Media length weighted by effort. 60 s of 3840x2160 video has four times the reference pixels and
// counts as 240 s; smaller or unknown frame sizes are not discounted below 1.
double WorkSeconds(const Limits& limits, Invocation kind, const Probed& probed, int64_t size) {
  double work = MediaSeconds(limits, probed, size);
  if (kind == Invocation::kVideo) {
    work *= std::max(
        1.0, static_cast<double>(probed.Width) * static_cast<double>(probed.Height) / kPixels1080p);
  }
  // A dense file gets at least one second per MiB, so 600 MiB holding 60 s of audio counts as 600
  // s.
  return std::max(work, static_cast<double>(size) / kMiB);
}

// base + percent % of of, saturated far below overflow.
int64_t Scaled(int64_t base, int64_t percent, double of) {
  // Base 60, percent 200 and 90.5 s give 60 + 181 = 241. Fractions round up, and the cap is
  // applied while still a double, since converting an out-of-range double to int64_t is undefined.
  double v = static_cast<double>(base) + static_cast<double>(percent) / 100.0 * of;
  return static_cast<int64_t>(std::min(std::ceil(v), 9.0e15));
}

// "N MiB" from a mebibyte on, "N bytes" below.
std::string SizeText(double bytes) {
  if (bytes >= kMiB) return fmt::format("{:.0f} MiB", bytes / kMiB);
  return fmt::format("{:.0f} bytes", bytes);
}

errors::Error Refuse(std::string text) {
  return errors::Error::WithCause("recording refused: " + std::move(text), ErrImplausibleRecording);
}

}  // namespace

// Returns an empty error when the recording passes, otherwise the first refusal met. A limit of
// zero turns its check off, and a value equal to its limit passes. Remuxes are exempt from all
// checks.
errors::Error CheckPlausible(const Limits& limits, Invocation kind, const Probed& probed,
                             int64_t size) {
  if (kind == Invocation::kRemux) return {};
  const PacketFigures& packets = probed.Packets;
  // What the packets hold where they were listed; the container's word where not.
  const double spanned = SpannedSeconds(probed);
  const char* verb = spanned > 0 ? "holds" : "declares";
  const double duration = spanned > 0 ? spanned : probed.DurationSec;
  if (limits.MaxDurationSec > 0 && duration > static_cast<double>(limits.MaxDurationSec)) {
    return Refuse(fmt::format("it {} {:.0f} s of media, more than {} s (CONVERT_MAX_DURATION_SEC)",
                              verb, duration, limits.MaxDurationSec));
  }
  if (limits.MaxFrameGapSec > 0 &&
      packets.LongestFrameGap > static_cast<double>(limits.MaxFrameGapSec)) {
    return Refuse(fmt::format(
        "it holds no video frame for {:.0f} s, more than {} s (CONVERT_MAX_FRAME_GAP_SEC)",
        packets.LongestFrameGap, limits.MaxFrameGapSec));
  }
  if (limits.MaxSilenceSec > 0 && packets.SilenceSec > static_cast<double>(limits.MaxSilenceSec)) {
    return Refuse(
        fmt::format("its audio holds no sound for {:.0f} s of {:.0f} s, more than {} s "
                    "(CONVERT_MAX_SILENCE_SEC)",
                    packets.SilenceSec, packets.AudioSpanSec, limits.MaxSilenceSec));
  }
  // Bytes for each second of media: of what the packets hold (a still screen's frames held a
  // second each, silent audio packets their own length, gaps not at all), or of the declared
  // duration.
  const double held = packets.Read ? packets.HeldSec() : probed.DurationSec;
  // At 1000 bytes a second, 3600 s held need 3600000 bytes. An unknown length skips the check.
  if (limits.MinBytesPerSec > 0 && held > 0 &&
      static_cast<double>(size) < held * static_cast<double>(limits.MinBytesPerSec)) {
    return Refuse(
        fmt::format("it {} {:.0f} s of media in {} bytes, fewer than {} bytes a second "
                    "(CONVERT_MIN_BYTES_PER_SEC)",
                    packets.Read ? "holds" : "declares", held, size, limits.MinBytesPerSec));
  }
  // Frame size and rate matter only when video is encoded.
  if (kind != Invocation::kVideo) return {};
  if (limits.MaxFramePixels > 0 && probed.Width > 0 && probed.Height > 0 &&
      probed.Width * probed.Height > limits.MaxFramePixels) {
    return Refuse(
        fmt::format("its frames of {}x{} have more than {} pixels (CONVERT_MAX_FRAME_PIXELS)",
                    probed.Width, probed.Height, limits.MaxFramePixels));
  }
  // The rate its frames come at, over at least a second of them; the declared one otherwise.
  const bool measured = packets.VideoFrames > 1 && packets.VideoSpanSec >= 1;
  // A few frames bunched within a fraction of a second say little about the rate, hence the
  // declared one then.
  const double rate = measured ? packets.FrameRate : probed.FrameRate;
  if (limits.MaxFrameRate > 0 && rate > static_cast<double>(limits.MaxFrameRate)) {
    return Refuse(fmt::format("it {} {:.0f} frames a second, more than {} (CONVERT_MAX_FRAME_RATE)",
                              measured ? "holds" : "declares", rate, limits.MaxFrameRate));
  }
  return {};
}

process::RunLimits ConversionLimits(const Limits& limits, Invocation kind, const Probed& probed,
                                    int64_t size) {
  const double work = WorkSeconds(limits, kind, probed, size);
  const double media = MediaSeconds(limits, probed, size);
  // Output size follows media length, not the pixel-weighted work. 100 s of video come to
  // 101600000 bytes, which outweighs a 50000000-byte input; for a remux the rate is 0, so the
  // input size decides.
  const double basis = std::max(static_cast<double>(size), media * OutputBytesPerSec(kind));
  process::RunLimits out;
  out.wall_seconds.name = "wall_time";
  out.cpu_seconds.name = "cpu_time";
  out.memory_bytes.name = "memory";
  out.output_bytes.name = "output_size";
  out.wall_seconds.limit = Scaled(limits.TimeoutSec, limits.TimeoutPercent, work);
  out.wall_seconds.exceeded = fmt::format(
      "conversion exceeded {} s (CONVERT_TIMEOUT_SEC + CONVERT_TIMEOUT_PERCENT of {:.0f} s of "
      "media)",
      out.wall_seconds.limit, work);
  out.cpu_seconds.limit = Scaled(limits.CpuSec, limits.CpuPercent, work);
  out.cpu_seconds.exceeded = fmt::format(
      "conversion exceeded {} s of CPU time (CONVERT_CPU_SEC + CONVERT_CPU_PERCENT of {:.0f} s of "
      "media)",
      out.cpu_seconds.limit, work);
  out.memory_bytes.limit = limits.MemoryMB * kMiB;
  out.memory_bytes.exceeded =
      fmt::format("conversion exceeded {} MiB of memory (CONVERT_MEMORY_MB)", limits.MemoryMB);
  out.output_bytes.limit = Scaled(limits.OutputMB * kMiB, limits.OutputPercent, basis);
  out.output_bytes.exceeded = fmt::format(
      "conversion output exceeded {} (CONVERT_OUTPUT_MB + CONVERT_OUTPUT_PERCENT of {})",
      SizeText(static_cast<double>(out.output_bytes.limit)), SizeText(basis));
  return out;
}

process::RunLimits ProbeLimits(const Limits& limits, int64_t extra_seconds) {
  process::RunLimits out;
  // One reason for them all: the recording could not be looked at within bounds.
  out.wall_seconds.name = out.cpu_seconds.name = out.memory_bytes.name = "probe";
  // Extra time only lengthens an enabled timeout: 30 with 10 extra gives 40, 30 with -5 stays 30,
  // and 0 stays 0 so that extra time cannot switch a disabled bound on.
  const int64_t seconds =
      limits.ProbeTimeoutSec > 0 ? limits.ProbeTimeoutSec + std::max<int64_t>(extra_seconds, 0) : 0;
  out.wall_seconds.limit = seconds;
  out.wall_seconds.exceeded =
      fmt::format("probe of the recording exceeded {} s (CONVERT_PROBE_TIMEOUT_SEC)", seconds);
  out.cpu_seconds.limit = seconds;
  out.cpu_seconds.exceeded = fmt::format(
      "probe of the recording exceeded {} s of CPU time (CONVERT_PROBE_TIMEOUT_SEC)", seconds);
  out.memory_bytes.limit = limits.MemoryMB * kMiB;
  out.memory_bytes.exceeded = fmt::format(
      "probe of the recording exceeded {} MiB of memory (CONVERT_MEMORY_MB)", limits.MemoryMB);
  return out;
}

}  // namespace rc::ffmpeg
