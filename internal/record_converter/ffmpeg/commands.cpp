#include "internal/record_converter/ffmpeg/commands.h"

#include <algorithm>
#include <map>

namespace ffmpeg {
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

std::string PathArgument(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::string(path);
  std::string_view first = path.substr(0, path.find('/'));
  if (path.front() == '-' || first.find(':') != std::string_view::npos) {
    return "./" + std::string(path);
  }
  return std::string(path);
}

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
  if (!opus_decoder) command.erase(command.begin() + 1, command.begin() + 3);
  return command;
}

Command WithEvenFrameSize(Command video) {
  // Beside the pixel format, which is what needs the even size; before the output path.
  auto at = std::find(video.begin(), video.end(), "-pix_fmt");
  if (at == video.end()) at = video.end() - 1;
  video.insert(at, {"-vf", kEvenFrameFilter});
  return video;
}

std::string CommandLine(const Command& command) {
  std::string line;
  for (const auto& arg : command) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

}  // namespace ffmpeg
