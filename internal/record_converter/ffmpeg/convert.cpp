#include "internal/record_converter/ffmpeg/convert.h"

#include <chrono>

#include "internal/record_converter/ffmpeg/commands.h"
#include "internal/record_converter/ffmpeg/run.h"
#include "internal/record_converter/metrics/metrics.h"

namespace ffmpeg {

const errors::Error ErrDoesNotNeedConvert = errors::Error::New("doesn't need to convert");
const errors::Error ErrUnknownInputFileExtension = errors::Error::New("unknown input file extension");

std::string_view FileExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

errors::Result<std::string> ConvertRecordFile(const logger::SugaredLogger& log,
                                              const std::string& input,
                                              std::string_view target_extension) {
  std::string_view ext = FileExtension(input);
  std::string output = input.substr(0, input.size() - ext.size()) + std::string(target_extension);
  if (ext == target_extension) return ErrDoesNotNeedConvert;

  Command command;
  if (ext == ".ts") {
    command = RemuxCommand(input, output);
  } else if (ext == ".mkv" || ext == ".webm") {
    command = ConvertVideoWithEncodeCodecsCommand(input, output);
  } else if (ext == ".ogg") {
    command = ConvertAudioCommand(input, output);
  } else {
    return ErrUnknownInputFileExtension;
  }

  rcmetrics::StageTimer stage(rcmetrics::Stage::kConvert);
  auto start = std::chrono::steady_clock::now();
  std::string line = CommandLine(command);
  log.Infof("Start to convert file {} to {},cmd={}", input, target_extension, line);
  errors::Error err = Run(command);
  rcmetrics::FfmpegRun(!err);
  if (err) return err;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log.Infof("File {} converted to {}, cmd={}, time={} ms", input, target_extension, line, ms.count());
  return output;
}

}  // namespace ffmpeg
