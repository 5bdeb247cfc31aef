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
#pragma once

#include <string>
#include <string_view>

#include "platform/libs/errors/errors.h"
#include "platform/libs/logger/logger.h"

namespace ffmpeg {

extern const errors::Error ErrDoesNotNeedConvert;
extern const errors::Error ErrUnknownInputFileExtension;

// Extension of the last path component with its ".", or "" when it has none.
std::string_view FileExtension(std::string_view path);

// Returns the output path, complete on disk.
errors::Result<std::string> ConvertRecordFile(const logger::SugaredLogger& log,
                                              const std::string& input,
                                              std::string_view target_extension);

}  // namespace ffmpeg
