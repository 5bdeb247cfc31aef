#include "platform/libs/logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace logger {

class Core {
 public:
  Config config;
  Level level = Level::kInfo;
  std::shared_ptr<Sink> sink;
  std::string name;
  Fields fields;
};

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kDPanic: return "dpanic";
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
  }
  return "unknown";
}

namespace {
class StderrSinkImpl : public Sink {
 public:
  errors::Error Write(std::string_view record) override {
    std::lock_guard<std::mutex> lock(mu_);
    while (!record.empty()) {
      ssize_t n = ::write(2, record.data(), record.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Error::New(std::strerror(errno));
      }
      record.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  std::mutex mu_;
};
}  // namespace

std::shared_ptr<Sink> StderrSink() {
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<StderrSinkImpl>());
  return *sink;
}

bool Base::Enabled(Level level) const { return core_ && level >= core_->level; }

void Base::Write(Level level, std::source_location, std::string_view msg) const {
  if (!Enabled(level)) return;
  nlohmann::json j = nlohmann::json::object();
  std::string rec = "{\"level\":\"" + std::string(LevelName(level)) + "\",\"msg\":" +
                    nlohmann::json(std::string(msg)).dump(-1, ' ', false,
                        nlohmann::json::error_handler_t::replace) + "}\n";
  (void)core_->sink->Write(rec);
  if (level == Level::kFatal) _exit(1);
}

Base Base::With(Fields fields) const {
  auto c = std::make_shared<Core>(*core_);
  for (auto& f : fields) c->fields.push_back(std::move(f));
  return Base(c);
}

Base Base::Named(std::string_view name) const {
  auto c = std::make_shared<Core>(*core_);
  c->name = c->name.empty() ? std::string(name) : c->name + "." + std::string(name);
  return Base(c);
}

errors::Result<Logger> NewLogger(const Config& settings, std::shared_ptr<Sink> sink) {
  auto c = std::make_shared<Core>();
  c->config = settings;
  c->sink = sink ? sink : StderrSink();
  return Logger(Base(c), std::make_shared<const Config>(settings));
}

}  // namespace logger
