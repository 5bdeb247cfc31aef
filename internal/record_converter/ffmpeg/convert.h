// Conversion of one local recording file with ffmpeg (the body of the conversion service's
// convertRecordFile).
//
// The output lies next to the input: the input's extension (from the last "." of its last path
// component; empty when none) replaced by target_extension, e.g. A/B/rec.webm + ".mp4" ->
// A/B/rec.mp4. The invocation is chosen by the input's extension alone: ".ts" remux, ".mkv" and
// ".webm" video transcode, ".ogg" audio transcode. Logs at Info
// "Start to convert file <input> to <target>,cmd=<command line>" before the run and
// "File <input> converted to <target>, cmd=<command line>, time=<ms> ms" after a successful one;
// failures are returned unlogged and unwrapped:
//   ErrDoesNotNeedConvert ("doesn't need to convert") when the extension equals the target,
//   ErrUnknownInputFileExtension ("unknown input file extension") for any other extension,
//   the errors of Run ("exit status N", "signal: NAME", start failure).
// A partial output file stays on disk.
//
// Before ffmpeg starts, ffprobe reads the recording's declared figures, and a transcode of a
// recording whose figures are implausible for its size is refused (see limits.h; the refusal is
// returned before the start line). ffmpeg then runs within the bounds that limits.h computes, and
// a passed bound ends it with SIGKILL and fails the conversion with that bound's text.
#pragma once

#include <string>
#include <string_view>

#include "internal/record_converter/ffmpeg/limits.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/logger/logger.h"

namespace ffmpeg {

extern const errors::Error ErrDoesNotNeedConvert;
extern const errors::Error ErrUnknownInputFileExtension;

// Extension of the last path component with its ".", or "" when it has none.
std::string_view FileExtension(std::string_view path);

// The bounds a conversion ran within and what its ffmpeg used (for benchmarks).
struct ConversionStats {
  RunLimits limits;
  RunUsage usage;
};

// Returns the output path, complete on disk. stats, when given, is filled once ffmpeg has run.
errors::Result<std::string> ConvertRecordFile(const logger::SugaredLogger& log,
                                              const std::string& input,
                                              std::string_view target_extension,
                                              const Limits& limits = Limits(),
                                              ConversionStats* stats = nullptr);

}  // namespace ffmpeg
