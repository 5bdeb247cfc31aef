#include "internal/record_converter/ffmpeg/probe.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/record_converter/ffmpeg/commands.h"
#include "platform/libs/process/run.h"

namespace rc::ffmpeg {
namespace {

constexpr size_t kProbeOutputLimit = size_t{256} * 1024;
// ffprobe lists the packets of about 30 MiB of recording a second; a second for each 16 MiB is
// ample.
constexpr int64_t kBytesPerProbeSecond = int64_t{16} << 20;

// A finite positive number from ffprobe's text ("36000.000000", "30/1", "N/A"); 0 otherwise.
double Number(const nlohmann::json& value) {
  if (value.is_number()) {
    double v = value.get<double>();
    return std::isfinite(v) && v > 0 ? v : 0;
  }
  if (!value.is_string()) return 0;
  const std::string& s = value.get_ref<const std::string&>();
  double num = 0, den = 1;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, num);
  if (ec != std::errc()) return 0;
  if (p != end) {
    if (*p != '/') return 0;
    auto [q, ec2] = std::from_chars(p + 1, end, den);
    if (ec2 != std::errc() || q != end) return 0;
  }
  if (!(den > 0)) return 0;
  double v = num / den;
  return std::isfinite(v) && v > 0 ? v : 0;
}

int64_t Dimension(const nlohmann::json& value) {
  double v = Number(value);
  return v >= 1 && v < 1e9 ? static_cast<int64_t>(v) : 0;
}

}  // namespace

Probed ParseProbeOutput(std::string_view json, std::string_view format) {
  Probed probed;
  // The parser stops at a NUL byte as at the end: what follows would go unread.
  if (json.find('\0') != std::string_view::npos) return probed;
  auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return probed;
  probed.Read = true;
  if (auto section = doc.find("format"); section != doc.end() && section->is_object()) {
    if (auto d = section->find("duration"); d != section->end()) probed.DurationSec = Number(*d);
    double start = 0;
    if (auto s = section->find("start_time"); s != section->end()) start = Number(*s);
    if (format == "matroska" && start < probed.DurationSec) probed.DurationSec -= start;
  }
  auto streams = doc.find("streams");
  if (streams == doc.end() || !streams->is_array()) return probed;
  for (const auto& stream : *streams) {
    if (!stream.is_object()) continue;
    auto type = stream.find("codec_type");
    if (type == stream.end()) continue;
    if (*type == "audio") {
      ++probed.AudioStreams;
      auto codec = stream.find("codec_name");
      if (codec == stream.end() || *codec != "opus") probed.NonOpusAudio = true;
      continue;
    }
    if (*type != "video") continue;
    int64_t w = stream.contains("width") ? Dimension(stream["width"]) : 0;
    int64_t h = stream.contains("height") ? Dimension(stream["height"]) : 0;
    if (w % 2 != 0 || h % 2 != 0) probed.OddFrameSize = true;
    if (w * h > probed.Width * probed.Height) {
      probed.Width = w;
      probed.Height = h;
    }
    if (stream.contains("avg_frame_rate"))
      probed.FrameRate = std::max(probed.FrameRate, Number(stream["avg_frame_rate"]));
  }
  return probed;
}

errors::Result<Probed> ProbeRecording(const Limits& limits, const std::string& path,
                                      std::string_view format) {
  Command command = {
      "ffprobe",
      "-v",
      "error",
      "-protocol_whitelist",
      InputProtocols(path),
      "-f",
      std::string(format),
      "-show_entries",
      "format=duration,start_time:stream=codec_type,codec_name,width,height,avg_frame_rate",
      "-of",
      "json",
      "-i",
      InputArgument(path)};
  std::string out;
  process::RunOptions options;
  options.limits = ProbeLimits(limits);
  options.capture = &out;
  options.capture_limit = kProbeOutputLimit;
  errors::Error err = process::Run(command, options);
  if (errors::Is(err, process::ErrLimitExceeded) || (!err.ok() && out.size() >= kProbeOutputLimit))
    return err;
  if (!err.ok()) return Probed{};
  return ParseProbeOutput(out, format);
}

errors::Result<PacketFigures> ProbePackets(const Limits& limits, const std::string& input,
                                           std::string_view format, int64_t size) {
  Command command = {"ffprobe",
                     "-v",
                     "error",
                     "-protocol_whitelist",
                     InputProtocols(input),
                     "-f",
                     std::string(format),
                     "-show_entries",
                     "packet=codec_type,stream_index,pts_time,duration_time,size",
                     "-of",
                     "csv=p=0",
                     "-i",
                     InputArgument(input)};
  PacketFiguresReader reader;
  process::RunOptions options;
  options.limits = ProbeLimits(limits, std::max<int64_t>(size, 0) / kBytesPerProbeSecond);
  options.on_output = [&reader](std::string_view chunk) { reader.Feed(chunk); };
  errors::Error err = process::Run(command, options);
  if (errors::Is(err, process::ErrLimitExceeded)) return err;
  if (!err.ok()) return PacketFigures{};
  return reader.Finish();
}

}  // namespace rc::ffmpeg
