// Conversion of one local recording file with ffmpeg (the body of the conversion service's
// convertRecordFile).
//
// The output lies next to the input: the input's extension (from the last "." of its last path
// component; empty when none) replaced by target_extension, e.g. A/B/rec.mkv + ".mp4" ->
// A/B/rec.mp4. The invocation is chosen by the input's kind alone (recording::OfFile,
// recording_kind.h): a transport stream is remuxed, Matroska (WebM too) goes through the video
// transcode, Ogg through the audio transcode. Logs at Info
// "Start to convert file <input> to <target>,cmd=<command line>" before the run and
// "File <input> converted to <target>, cmd=<command line>, time=<ms> ms" after a successful one;
// failures are returned unwrapped:
//   ErrDoesNotNeedConvert ("doesn't need to convert") when the extension equals the target,
//   ErrUnknownInputFileExtension ("unknown input file extension") for any other extension,
//   ErrNoAudioStream ("recording has no audio stream") for an Ogg that ffprobe reads and finds no
//   audio in,
//   the errors of Run ("exit status N", "signal: NAME", start failure).
// Those two are returned unlogged; every later failure is logged once at Error, "Failed to convert
// file <input> to <target>, cmd=<command line>: <error>" with the fields task_id, reason (as
// record_converter_ffmpeg_failures_total counts it) and ffmpeg_stderr (the last 20 lines of
// ffmpeg's standard error, at most 4 KiB; nothing of it is kept when the conversion succeeds).
// A partial output file stays on disk.
//
// The invocation is the plain one of its kind (commands.h) except for two kinds of recordings it
// cannot convert, as ffprobe sees them: video whose frames have an odd width or height gets the
// padding filter of WithEvenFrameSize, and Ogg whose audio is not all Opus is decoded with the
// stream's own decoder.
//
// Before ffmpeg starts, ffprobe reads the recording's declared figures, and a transcode of a
// recording whose figures are implausible for its size is refused (see limits.h; the refusal is
// returned before the start line). ffmpeg then runs within the bounds that limits.h computes, and
// a passed bound ends it with SIGKILL and fails the conversion with that bound's text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/record_converter/ffmpeg/limits.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/logger/logger.h"

namespace rc::ffmpeg {

extern const errors::Error ErrDoesNotNeedConvert;
extern const errors::Error ErrUnknownInputFileExtension;
extern const errors::Error ErrNoAudioStream;

// The bounds a conversion ran within and what its ffmpeg used (for benchmarks).
struct ConversionStats {
  process::RunLimits limits;
  process::RunUsage usage;
};

// Told what ffprobe read, once the recording has passed its checks and just before ffmpeg starts.
using ProbedHook = std::function<void(Invocation kind, const Probed& probed)>;

// Returns the output path, complete on disk. stats, when given, is filled once ffmpeg has run.
// task_id names the task in the failure's log line. on_probed, when set, is called on the calling
// thread before ffmpeg starts.
errors::Result<std::string> ConvertRecordFile(
    const logger::SugaredLogger& log, const std::string& input, std::string_view target_extension,
    const Limits& limits, ConversionStats* stats = nullptr, std::string_view task_id = {},
    const ProbedHook& on_probed = {});

}  // namespace rc::ffmpeg
