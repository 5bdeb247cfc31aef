#include "internal/record_converter/ffmpeg/convert.h"

#include <sys/stat.h>

#include <chrono>

#include "internal/record_converter/ffmpeg/commands.h"
#include "internal/record_converter/ffmpeg/probe.h"
#include "internal/record_converter/ffmpeg/run.h"
#include "internal/record_converter/metrics/metrics.h"

namespace ffmpeg {

const errors::Error ErrDoesNotNeedConvert = errors::Error::New("doesn't need to convert");
const errors::Error ErrUnknownInputFileExtension =
    errors::Error::New("unknown input file extension");
const errors::Error ErrNoAudioStream = errors::Error::New("recording has no audio stream");

std::string_view FileExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

namespace {

// What a failed conversion leaves in the log: the last lines of ffmpeg's standard error.
constexpr size_t kStderrTailLines = 20;
constexpr size_t kStderrTailBytes = 4096;

}  // namespace

errors::Result<std::string> ConvertRecordFile(const logger::SugaredLogger& log,
                                              const std::string& input,
                                              std::string_view target_extension,
                                              const Limits& limits, ConversionStats* stats,
                                              std::string_view task_id,
                                              const ProbedHook& on_probed) {
  std::string_view ext = FileExtension(input);
  std::string output = input.substr(0, input.size() - ext.size()) + std::string(target_extension);
  if (ext == target_extension) return ErrDoesNotNeedConvert;

  Command command;
  Invocation kind;
  const char* format;
  if (ext == ".ts") {
    command = RemuxCommand(input, output);
    kind = Invocation::kRemux;
    format = "mpegts";
  } else if (ext == ".mkv" || ext == ".webm") {
    command = ConvertVideoWithEncodeCodecsCommand(input, output);
    kind = Invocation::kVideo;
    format = "matroska";
  } else if (ext == ".ogg") {
    command = ConvertAudioCommand(input, output);
    kind = Invocation::kAudio;
    format = "ogg";
  } else {
    return ErrUnknownInputFileExtension;
  }

  // Every failure from here on is logged once, with what ffmpeg said, and counted by its reason.
  auto failed = [&](const errors::Error& err, std::string_view reason,
                    const std::string& stderr_tail) {
    rcmetrics::FfmpegFailure(reason);
    log.With({{"task_id", std::string(task_id)},
              {"reason", std::string(reason)},
              {"ffmpeg_stderr", stderr_tail}})
        .Errorf("Failed to convert file {} to {}, cmd={}: {}", input, target_extension,
                CommandLine(command), err);
    return err;
  };

  rcmetrics::StageTimer stage(rcmetrics::Stage::kConvert);
  auto start = std::chrono::steady_clock::now();
  // The size the bounds follow; a file that can't be looked at fails in ffmpeg with its own words.
  struct stat st {};
  const int64_t size = ::stat(input.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  auto probed = ProbeRecording(limits, input, format);
  if (!probed.ok()) {
    if (errors::Is(probed.error(), ErrNotStarted))
      return failed(errors::Wrap(probed.error(), "probe recording"), "not_started", "");
    return failed(probed.error(), "probe", "");
  }
  if (auto err = CheckPlausible(limits, kind, *probed, size)) return failed(err, "refused", "");
  // Recordings the plain invocations cannot convert get the smallest change that makes them
  // convert; every other recording keeps its invocation as it is.
  if (kind == Invocation::kVideo && probed->OddFrameSize) command = WithEvenFrameSize(command);
  if (kind == Invocation::kAudio && probed->Read) {
    if (probed->AudioStreams == 0) return failed(ErrNoAudioStream, "refused", "");
    if (probed->NonOpusAudio) command = ConvertAudioCommand(input, output, false);
  }
  RunOptions options;
  options.limits = ConversionLimits(limits, kind, *probed, size);
  if (on_probed) on_probed(kind, *probed);

  std::string line = CommandLine(command);
  log.Infof("Start to convert file {} to {},cmd={}", input, target_extension, line);
  RunUsage usage;
  OutputTail tail(kStderrTailLines, kStderrTailBytes);
  std::string reason;
  options.usage = &usage;
  options.stderr_tail = &tail;
  options.failure_reason = &reason;
  errors::Error err = Run(command, options);
  if (stats != nullptr) *stats = ConversionStats{options.limits, usage};
  rcmetrics::FfmpegRun(!err);
  if (err) return failed(err, reason, tail.Text());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  log.Infof("File {} converted to {}, cmd={}, time={} ms", input, target_extension, line,
            ms.count());
  return output;
}

}  // namespace ffmpeg
