#include "config/logger_settings.h"

#include <memory>

namespace rc::config {

logger::Config LoggerSettings(const Config& cfg) {
  logger::Config s;
  s.NodeID = cfg.ServiceNodeID;
  s.ServiceName = cfg.Log.ApplicationName;
  s.ServiceVersion = cfg.ServiceVersion;
  s.Level = cfg.Log.Level;
  s.Encoding = cfg.Log.Encoding;
  s.Development = cfg.Log.Development;
  s.DisableCaller = cfg.Log.DisableCaller;
  s.DisableStacktrace = cfg.Log.DisableStacktrace;
  s.WriteToFileConfig = std::make_shared<logger::WriteToFileConfig>(
      logger::WriteToFileConfig{cfg.Log.WriteToFile.IsEnabled, cfg.Log.WriteToFile.Path});
  s.RequestIDFieldName = cfg.Log.RequestIDFieldName;
  return s;
}

}  // namespace rc::config
