// What runs the programs of a conversion for the task pipeline (task_pipeline.h): ffprobe's read
// of a recording and ffmpeg's conversion, behind an interface so that the pipeline can be run
// against a stand-in. The real one runs internal/record_converter/ffmpeg.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/record_converter/ffmpeg/convert.h"
#include "internal/record_converter/ffmpeg/limits.h"
#include "internal/record_converter/ffmpeg/probe.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/logger/logger.h"

namespace rc::services {

class Converter {
 public:
  virtual ~Converter() = default;

  // The figures of the recording at input, read as format (ffmpeg's demuxer name) within limits.
  virtual errors::Result<ffmpeg::Probed> Probe(const ffmpeg::Limits& limits,
                                               const std::string& input,
                                               std::string_view format) = 0;

  // Converts input into a file of targetExtension beside it within limits; returns its path,
  // complete on disk. taskId names the task in the failure's log line; probed, when set, is called
  // on the calling thread before the conversion starts. Called from several threads at once.
  virtual errors::Result<std::string> Convert(const std::string& input,
                                              std::string_view targetExtension,
                                              const ffmpeg::Limits& limits, std::string_view taskId,
                                              const ffmpeg::ProbedHook& probed) = 0;
};

// ffprobe and ffmpeg (ffmpeg::ProbeRecording, ffmpeg::ConvertRecordFile), logging to logger.
std::shared_ptr<Converter> NewFfmpegConverter(logger::SugaredLogger logger);

}  // namespace rc::services
