// The conversion's programs as internal/record_converter/ffmpeg runs them.
#include "internal/record_converter/services/converter.h"

#include <utility>

namespace rc::services {
namespace {

// Forwards both steps to the ffmpeg functions. The logger is its only state, so concurrent calls
// share nothing else here.
class FfmpegConverter : public Converter {
 public:
  explicit FfmpegConverter(logger::SugaredLogger logger) : logger_(std::move(logger)) {}

  errors::Result<ffmpeg::Probed> Probe(const ffmpeg::Limits& limits, const std::string& input,
                                       std::string_view format) override {
    // The logger is not passed on here, so the returned Result is what tells the caller of a
    // failure.
    return ffmpeg::ProbeRecording(limits, input, format);
  }

  errors::Result<std::string> Convert(const std::string& input, std::string_view targetExtension,
                                      const ffmpeg::Limits& limits, std::string_view taskId,
                                      const ffmpeg::ProbedHook& probed) override {
    return ffmpeg::ConvertRecordFile(logger_, input, targetExtension, limits, /*stats=*/nullptr,
                                     taskId, probed);
  }

 private:
  logger::SugaredLogger logger_;
};

}  // namespace

// Handing it out as the interface keeps the class private to this namespace; the logger is moved
// along and lives as long as the converter.
std::shared_ptr<Converter> NewFfmpegConverter(logger::SugaredLogger logger) {
  return std::make_shared<FfmpegConverter>(std::move(logger));
}

}  // namespace rc::services
