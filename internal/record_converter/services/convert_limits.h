// The bounds of each conversion as the configuration gives them (CONVERT_*), for ffmpeg.
#pragma once

#include "config/config.h"
#include "internal/record_converter/ffmpeg/limits.h"

namespace rc::services {

// Every CONVERT_ setting in its field of ffmpeg::Limits; Threads is left at 0.
ffmpeg::Limits ConvertLimits(const config::Convert& c);

}  // namespace rc::services
