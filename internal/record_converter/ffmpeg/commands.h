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

namespace rc::ffmpeg {

// argv of one run; [0] is the program, looked up through PATH.
using Command = std::vector<std::string>;

// ".ts" (read as mpegts) remux into MP4 without re-encoding.
Command RemuxCommand(const std::string& in, const std::string& out);

// Matroska or WebM (read as matroska) transcode into H.264/AAC MP4 (8000K max video rate, 10000K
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

// The video transcode for frames far apart (a still screen share): "-fps_mode vfr" after "-r 30",
// so that each frame is kept once, at its own time, rather than repeated at 30 a second and the
// last one held for the interval before it.
Command WithFramesAtTheirTimes(Command video);

// The audio transcode for audio with gaps (discontinuous transmission): "-af aresample=async=1"
// after the input, so that each gap becomes silence and every packet plays at its own time.
Command WithGapsAsSilence(Command audio);
inline constexpr const char* kGapsAsSilenceFilter = "aresample=async=1";

// The video transcode on threads threads: libx264's ("-threads N" before the output path) and
// each input's decoder ("-threads N" before its "-i"). Without the latter, frame-threaded
// decoders (VP9, VP8) take a thread, and frames, per core the machine has: a 3840x2160 VP9
// transcode peaks at 1109 MiB on 15 cores against 881 MiB with 2 decoder threads. threads <= 0
// leaves the command as it is.
Command WithCodecThreads(Command video, int64_t threads);

// The bytes [start, end) of the file at path as an ffmpeg input (the subfile protocol, which the
// input's "-protocol_whitelist file,subfile" admits); whatever the path holds, it is read as a
// file.
std::string SegmentInput(const std::string& path, int64_t start, int64_t end);
bool IsSegmentInput(std::string_view input);
// The argument that names input after "-i": a segment input as it is, a path as PathArgument.
std::string InputArgument(const std::string& input);
// The protocols the input needs: "file", or "file,subfile" for a segment.
std::string InputProtocols(const std::string& input);

// One part of a recording that several appended files make, as the probe saw it.
struct SegmentPart {
  std::string input;  // SegmentInput of the file
  bool video = false;
  bool audio = false;
  int64_t width = 0;  // of its video
  int64_t height = 0;
  double seconds = 0;  // its length (for a stream it lacks, made up as black or silence)
};

// The video transcode of a recording made of parts, one after another in one output: each part
// an input of its own, joined by the concat filter (frames of other sizes than the first part's
// scaled to fit it, a stream a part lacks filled with black or silence), the odd-size padding in
// the same graph when even_frame_size. The other arguments stay those of the plain transcode.
Command ConcatSegmentsCommand(const std::vector<SegmentPart>& parts, const std::string& out,
                              bool even_frame_size);

// The arguments joined by single blanks, for log lines.
std::string CommandLine(const Command& command);

// path, or "./" + path when ffmpeg would take the relative path for an option or a protocol.
std::string PathArgument(std::string_view path);

}  // namespace rc::ffmpeg
