// The declared figures of a recording, read by ffprobe before it is converted.
//
// ffprobe reads the recording as the conversion will (the same forced input format), may open
// local files only (no network protocol), and runs within ProbeLimits.
#pragma once

#include <string>
#include <string_view>

#include "internal/record_converter/ffmpeg/limits.h"
#include "platform/libs/errors/errors.h"

namespace rc::ffmpeg {

// The figures of the recording at path (a path, or a SegmentInput of one), read as format
// ("mpegts", "matroska", "ogg"). A
// recording ffprobe cannot read gives zeros: ffmpeg then fails on it with its own exit status.
// Errors: ffprobe passed one of its bounds (Is(err, process::ErrLimitExceeded)), or wrote too much.
errors::Result<Probed> ProbeRecording(const Limits& limits, const std::string& path,
                                      std::string_view format);

// The figures in ffprobe's JSON answer (-show_entries format=duration:stream=codec_type,
// codec_name,width,height,avg_frame_rate); whatever is missing, malformed or not a finite positive
// number is 0. Read holds when the answer is a JSON object. Matroska declares the end of its
// segment as its duration, so a recording whose timestamps start late (a recorder that resumed,
// timestamps from one hour on) declares far more than it holds: for format "matroska" the
// duration is counted from the start time (format=start_time) when that lies within it.
Probed ParseProbeOutput(std::string_view json, std::string_view format = {});

// What the packets of the recording at input (a path or a SegmentInput) hold, read as format
// and listed by ffprobe without decoding; the probe's bounds, a second more for each 16 MiB of
// its size bytes. A recording whose packets ffprobe cannot list gives figures with Read false.
// Errors: ffprobe passed one of its bounds (Is(err, process::ErrLimitExceeded)).
errors::Result<PacketFigures> ProbePackets(const Limits& limits, const std::string& input,
                                           std::string_view format, int64_t size);

}  // namespace rc::ffmpeg
