// For tests and benchmarks: the conversion bounds the service runs with when no CONVERT_
// variable is set, that is the configuration's defaults (config/settings.cpp) in ffmpeg's terms.
// Header-only; a target that includes it links rc_convert_limits.
#pragma once

#include "config/settings.h"
#include "internal/record_converter/ffmpeg/limits.h"
#include "internal/record_converter/services/convert_limits.h"

namespace rc::ffmpeg {

// All zero (every check off) only if a default of the settings table does not parse, which
// config's settings_test reports.
inline Limits DefaultLimits() {
  auto defaults = config::DefaultConfig();
  return defaults.ok() ? services::ConvertLimits(defaults->Convert) : Limits{};
}

}  // namespace rc::ffmpeg
