/*
 * Builds the argument lists of ffmpeg runs; nothing is executed here. Three builders give a
 * complete command for a remux, a video or an audio transcode, and a fourth joins several parts by
 * reusing the tail of the video transcode. The With functions take a finished command and splice
 * options in beside a marker such as "-i", "-r" or "-pix_fmt". Since ffmpeg applies an option to
 * the file that follows it, position matters, and the output path must stay the last argument.
 */
#include "internal/record_converter/ffmpeg/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <map>

namespace rc::ffmpeg {
namespace {

// Template of the video transcode; placeholders stand as whole arguments and are filled once
// each, so a path that happens to contain "{out_filepath}" is passed unchanged.
const Command kVideoTemplate = {
    "ffmpeg",
    "-f",
    "matroska",
    "-i",
    "{in_filepath}",
    "-max_muxing_queue_size",
    "9999",
    "-c:v",
    "libx264",
    "-r",
    "30",
    "-preset",
    "veryfast",
    "-crf",
    "23",
    "-pix_fmt",
    "yuv420p",
    "-tune",
    "film",
    "-movflags",
    "+faststart",
    "-maxrate",
    "{maxrate_video}",
    "-bufsize",
    "{bufsize_video}",
    "-c:a",
    "aac",
    "-ac",
    "{audio_channels}",
    "-ar",
    "{audio_sample_rate}",
    "-b:a",
    "{bitrate_audio}",
    "-y",
    "{out_filepath}",
};

}  // namespace

// Only the part before the first '/' can look like a protocol: "a:b/c.ts" becomes "./a:b/c.ts",
// while "dir/a:b.ts" and absolute paths stay as they are.
std::string PathArgument(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::string(path);
  std::string_view first = path.substr(0, path.find('/'));
  if (path.front() == '-' || first.find(':') != std::string_view::npos) {
    return "./" + std::string(path);
  }
  return std::string(path);
}

// genpts fills in missing presentation times and igndts drops decoding times where a presentation
// time exists; being set for the input, they must stand before "-i".
Command RemuxCommand(const std::string& in, const std::string& out) {
  return {"ffmpeg",
          "-fflags",
          "+genpts+igndts",
          "-loglevel",
          "warning",
          "-f",
          "mpegts",
          "-i",
          PathArgument(in),
          "-vcodec",
          "copy",
          "-acodec",
          "copy",
          "-threads",
          "1",
          "-y",
          PathArgument(out)};
}

Command ConvertVideoWithEncodeCodecsCommand(const std::string& in, const std::string& out) {
  // Each placeholder of the template needs an entry here, as one without it would reach ffmpeg
  // literally.
  const std::map<std::string, std::string> values = {
      {"{in_filepath}", PathArgument(in)}, {"{out_filepath}", PathArgument(out)},
      {"{maxrate_video}", "8000K"},        {"{bufsize_video}", "10000K"},
      {"{bitrate_audio}", "128K"},         {"{audio_sample_rate}", "48000"},
      {"{audio_channels}", "2"},
  };
  Command command;
  command.reserve(kVideoTemplate.size());
  for (const auto& arg : kVideoTemplate) {
    auto it = values.find(arg);
    command.push_back(it == values.end() ? arg : it->second);
  }
  return command;
}

Command ConvertAudioCommand(const std::string& in, const std::string& out, bool opus_decoder) {
  Command command = {
      "ffmpeg",         "-c:a",        "libopus", "-f",      "ogg",        "-i",
      PathArgument(in), "-write_xing", "0",       "-acodec", "libmp3lame", "-b:a",
      "128k",           "-ar",         "48000",   "-ac",     "2",          PathArgument(out)};
  // Removes "-c:a" and "libopus", arguments 1 and 2, so they must stay right behind the program
  // name. The later "-acodec" picks the encoder and remains.
  if (!opus_decoder) command.erase(command.begin() + 1, command.begin() + 3);
  return command;
}

// A 641x360 frame becomes 642x360. Not for the result of ConcatSegmentsCommand, which pads inside
// its graph.
Command WithEvenFrameSize(Command video) {
  // Beside the pixel format, which is what needs the even size; before the output path.
  auto at = std::find(video.begin(), video.end(), "-pix_fmt");
  if (at == video.end()) at = video.end() - 1;
  video.insert(at, {"-vf", kEvenFrameFilter});
  return video;
}

Command WithFramesAtTheirTimes(Command video) {
  auto at = std::find(video.begin(), video.end(), "-r");
  if (at == video.end() || at + 1 == video.end()) return video;
  // Two past "-r", behind its value; a command without "-r" has been returned unchanged above.
  video.insert(at + 2, {"-fps_mode", "vfr"});
  return video;
}

Command WithGapsAsSilence(Command audio) {
  // Right after the input: the input's path is the argument after "-i".
  auto at = std::find(audio.begin(), audio.end(), "-i");
  if (at == audio.end() || at + 1 == audio.end()) return audio;
  audio.insert(at + 2, {"-af", kGapsAsSilenceFilter});
  return audio;
}

// With two inputs and threads = 2, three "-threads 2" pairs go in: one before each "-i" and one
// before the output path.
Command WithCodecThreads(Command video, int64_t threads) {
  if (threads <= 0 || video.empty()) return video;
  const std::string n = std::to_string(threads);
  // Each input's decoder, before its "-i" (no path is "-i": PathArgument puts "./" before a
  // path that starts with '-').
  for (size_t i = 0; i < video.size(); ++i) {
    if (video[i] == "-i") {
      video.insert(video.begin() + static_cast<std::ptrdiff_t>(i), {"-threads", n});
      // The insertion moved "-i" to i + 2. Without this step the loop would meet the same "-i"
      // again and never end.
      i += 2;
    }
  }
  video.insert(video.end() - 1, {"-threads", n});
  return video;
}

// ("/w/a.webm", 100, 250) gives "subfile,,start,100,end,250,,:file:/w/a.webm", which reads 150
// bytes.
std::string SegmentInput(const std::string& path, int64_t start, int64_t end) {
  // "file:" before the path: the nested URL is then a file whatever its text holds.
  return fmt::format("subfile,,start,{},end,{},,:file:{}", start, end, path);
}

bool IsSegmentInput(std::string_view input) { return input.rfind("subfile,,", 0) == 0; }

// A segment input must bypass PathArgument: the ':' in it would earn it a "./" and turn it into a
// file name.
std::string InputArgument(const std::string& input) {
  return IsSegmentInput(input) ? input : PathArgument(input);
}

std::string InputProtocols(const std::string& input) {
  return IsSegmentInput(input) ? "file,subfile" : "file";
}

Command ConcatSegmentsCommand(const std::vector<SegmentPart>& parts, const std::string& out,
                              bool even_frame_size) {
  // "IN" never reaches the result, because copying starts at "-max_muxing_queue_size", behind the
  // input.
  Command plain = ConvertVideoWithEncodeCodecsCommand("IN", out);
  // The plain transcode's options after its input, as they are.
  auto options = std::find(plain.begin(), plain.end(), "-max_muxing_queue_size");
  Command command = {"ffmpeg"};
  const bool video = std::any_of(parts.begin(), parts.end(), [](auto& p) { return p.video; });
  const bool audio = std::any_of(parts.begin(), parts.end(), [](auto& p) { return p.audio; });
  int64_t width = 0, height = 0;
  for (const auto& p : parts) {
    // The first part with video sets the frame size for the whole output.
    if (p.video && width == 0) width = p.width, height = p.height;
  }
  std::string graph, inputs;
  for (size_t i = 0; i < parts.size(); ++i) {
    const SegmentPart& p = parts[i];
    command.insert(command.end(), {"-protocol_whitelist", InputProtocols(p.input), "-f", "matroska",
                                   "-i", InputArgument(p.input)});
    if (video) {
      if (!p.video) {
        // The lower bound is the smallest length that three decimals can show; 0.0004 would be
        // printed as 0.000.
        graph += fmt::format("color=c=black:s={}x{}:r=30:d={:.3f}[v{}];", width, height,
                             std::max(p.seconds, 0.001), i);
      } else if (p.width != width || p.height != height) {
        // concat needs equal frame sizes and pixel shapes. A 640x480 part in a 1280x720 output is
        // scaled to 960x720 and gets 160 black columns on either side.
        graph += fmt::format(
            "[{0}:v:0]scale={1}:{2}:force_original_aspect_ratio=decrease,pad={1}:{2}:-1:-1,"
            "setsar=1[v{0}];",
            i, width, height);
      } else {
        // null changes nothing; it gives the stream the label that the concat inputs use.
        graph += fmt::format("[{0}:v:0]null[v{0}];", i);
      }
      inputs += fmt::format("[v{}]", i);
    }
    if (audio) {
      if (!p.audio) {
        graph += fmt::format("anullsrc=r=48000:cl=stereo,atrim=duration={:.3f}[a{}];",
                             std::max(p.seconds, 0.001), i);
      } else {
        graph += fmt::format("[{0}:a:0]anull[a{0}];", i);
      }
      // Appended after the part's video label, as concat expects its inputs part by part, video
      // before audio: "[v0][a0][v1][a1]".
      inputs += fmt::format("[a{}]", i);
    }
  }
  graph +=
      fmt::format("{}concat=n={}:v={}:a={}", inputs, parts.size(), video ? 1 : 0, audio ? 1 : 0);
  if (video) graph += even_frame_size ? std::string("[vc]") : std::string("[v]");
  if (audio) graph += "[a]";
  // The padding belongs in the graph because ffmpeg refuses "-vf" on a stream that comes out of
  // "-filter_complex".
  if (video && even_frame_size) graph += std::string(";[vc]") + kEvenFrameFilter + "[v]";
  command.insert(command.end(), {"-filter_complex", graph});
  if (video) command.insert(command.end(), {"-map", "[v]"});
  if (audio) command.insert(command.end(), {"-map", "[a]"});
  // Brings the encoder options and, at the very end, the output path, so WithCodecThreads and
  // WithFramesAtTheirTimes work on this command too.
  command.insert(command.end(), options, plain.end());
  return command;
}

// Arguments are not quoted, so one that holds a blank looks like two; the line is not fit for a
// shell.
std::string CommandLine(const Command& command) {
  std::string line;
  for (const auto& arg : command) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

}  // namespace rc::ffmpeg
