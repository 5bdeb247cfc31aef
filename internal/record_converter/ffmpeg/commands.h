// ffmpeg invocations: argument lists, program name first, one argument per path.
//
// Paths are passed as given, except that a relative path ffmpeg would misread gets "./" in front:
// one starting with "-" (taken for an option) or whose first component holds ":" (taken for a
// protocol such as "concat:" or "http:"). Recording keys come from outside, so this matters.
//
// The input format is forced from the extension ("-f" before "-i": mpegts, matroska, ogg): left
// to guess from the content, ffmpeg would also take an HLS playlist or a concat script and read
// whatever local files it names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ffmpeg {

// argv of one run; [0] is the program, looked up through PATH.
using Command = std::vector<std::string>;

// ".ts" (read as mpegts) remux into MP4 without re-encoding.
Command RemuxCommand(const std::string& in, const std::string& out);

// ".mkv"/".webm" (read as matroska) transcode into H.264/AAC MP4 (8000K max video rate, 10000K
// buffer, 128K audio, 48000 Hz, 2 channels).
Command ConvertVideoWithEncodeCodecsCommand(const std::string& in, const std::string& out);

// ".ogg" (read as ogg, Opus) transcode into MP3, 128k, 48000 Hz, 2 channels; no overwrite option.
// Without opus_decoder, the libopus decoder is not forced on the input, so that ffmpeg decodes
// Vorbis, FLAC or Speex with their own decoders.
Command ConvertAudioCommand(const std::string& in, const std::string& out,
                            bool opus_decoder = true);

// The video transcode for frames of odd width or height, which libx264 refuses in yuv420p: the
// filter kEvenFrameFilter pads each frame by one black column or row where it is odd.
Command WithEvenFrameSize(Command video);
inline constexpr const char* kEvenFrameFilter = "pad=ceil(iw/2)*2:ceil(ih/2)*2";

// The arguments joined by single blanks, for log lines.
std::string CommandLine(const Command& command);

// path, or "./" + path when ffmpeg would take the relative path for an option or a protocol.
std::string PathArgument(std::string_view path);

}  // namespace ffmpeg
