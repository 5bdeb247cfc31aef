// The bounds of one conversion, and the refusal of recordings that are poison, not recordings.
//
// A recording comes from a bucket others write, and ffmpeg does what its timestamps say: two
// frames ten hours apart become a million frames at the output's 30 per second, a gap of ten
// hours in an Ogg becomes ten hours of silence to encode. So before ffmpeg runs, what the
// recording's packets hold (packets.h; its declared figures where the packets could not be
// listed) is checked (transcodes only: the remux copies packets, and its work follows the bytes):
// its length, the longest time without a video frame, the time its audio holds no sound, its
// bytes for each second its packets hold, its frame size and its frame rate. The configuration's
// defaults refuse no recording a conference, a screen share (up to 6K, up to 240 Hz, still
// screens with frames minutes apart) or a muted participant's discontinuous audio makes. ffmpeg
// then runs within bounds computed from the recording:
//
//   media seconds M = the length its packets span (or declared), or, when neither is known, the
//                     most the size can plausibly hold (size / CONVERT_MIN_BYTES_PER_SEC)
//   work seconds  W = M, times the frame's pixels over 1080p's when larger (video), and at
//                     least one second per MiB of the source
//   wall time   = CONVERT_TIMEOUT_SEC + CONVERT_TIMEOUT_PERCENT % of W
//   CPU time    = CONVERT_CPU_SEC + CONVERT_CPU_PERCENT % of W
//   memory      = CONVERT_MEMORY_MB (resident)
//   output size = CONVERT_OUTPUT_MB + CONVERT_OUTPUT_PERCENT % of the larger of the source's size
//                 and M at the output's nominal bit rate (8128 kbit/s video, 128 kbit/s audio)
//
// A limit of 0 turns its check off (a bound whose parts are all 0 is no bound).
#pragma once

#include <cstdint>
#include <string>

#include "internal/record_converter/ffmpeg/packets.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/process/run.h"

namespace rc::ffmpeg {

// The cause of every refusal of a recording for its declared figures.
extern const errors::Error ErrImplausibleRecording;

// The settings, by the environment variable each comes from. The service's values, defaults
// included, come from its configuration (services/convert_limits.h); zero-initialised, every
// check is off and every bound absent.
struct Limits {
  int64_t ProbeTimeoutSec = 0;  // CONVERT_PROBE_TIMEOUT_SEC: ffprobe's wall and CPU time
  int64_t MinBytesPerSec = 0;   // CONVERT_MIN_BYTES_PER_SEC
  int64_t MaxDurationSec = 0;   // CONVERT_MAX_DURATION_SEC
  int64_t MaxFramePixels = 0;   // CONVERT_MAX_FRAME_PIXELS
  int64_t MaxFrameRate = 0;     // CONVERT_MAX_FRAME_RATE
  int64_t MaxFrameGapSec = 0;   // CONVERT_MAX_FRAME_GAP_SEC
  int64_t MaxSilenceSec = 0;    // CONVERT_MAX_SILENCE_SEC
  int64_t TimeoutSec = 0;       // CONVERT_TIMEOUT_SEC
  int64_t TimeoutPercent = 0;   // CONVERT_TIMEOUT_PERCENT
  int64_t CpuSec = 0;           // CONVERT_CPU_SEC
  int64_t CpuPercent = 0;       // CONVERT_CPU_PERCENT
  int64_t MemoryMB = 0;         // CONVERT_MEMORY_MB
  int64_t OutputMB = 0;         // CONVERT_OUTPUT_MB
  int64_t OutputPercent = 0;    // CONVERT_OUTPUT_PERCENT
  // Encoder threads of the video transcode (libx264's "-threads N"); 0 leaves the invocation as
  // it is and ffmpeg picks one thread per core it can see.
  int64_t Threads = 0;
};

// What ffprobe said of a recording; zeros for what it did not say.
struct Probed {
  double DurationSec = 0;  // declared duration of the container
  int64_t Width = 0;       // of the largest video stream
  int64_t Height = 0;
  double FrameRate = 0;  // highest average frame rate of the video streams
  // What decides the invocation's form; meaningful only when Read.
  bool Read = false;          // ffprobe read the recording and answered
  bool OddFrameSize = false;  // a video stream declares an odd width or height
  int64_t AudioStreams = 0;   // audio streams
  bool NonOpusAudio = false;  // an audio stream is not Opus
  // What its packets hold (Packets.Read false when they were not listed).
  PacketFigures Packets{};
  // The Matroska segments it is made of, each a file of its own; 1 for most recordings.
  int64_t Segments = 1;
};

enum class Invocation { kRemux, kVideo, kAudio };

// Refuses a recording of size bytes that cannot be one, naming the bound, e.g. "recording
// refused: it holds no video frame for 36000 s, more than 3600 s (CONVERT_MAX_FRAME_GAP_SEC)";
// Is(err, ErrImplausibleRecording) holds. The remux is never refused.
errors::Error CheckPlausible(const Limits& limits, Invocation kind, const Probed& probed,
                             int64_t size);

// The bounds of the conversion of a recording of size bytes, with their error texts, e.g.
// "conversion exceeded 1020 s (CONVERT_TIMEOUT_SEC + CONVERT_TIMEOUT_PERCENT of 300 s of media)".
process::RunLimits ConversionLimits(const Limits& limits, Invocation kind, const Probed& probed,
                                    int64_t size);

// The bounds of ffprobe itself; extra_seconds more of wall and CPU time (a listing of packets
// takes longer for a longer recording).
process::RunLimits ProbeLimits(const Limits& limits, int64_t extra_seconds = 0);

}  // namespace rc::ffmpeg
