#include "platform/libs/logger/logger.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

#include "platform/libs/logger/encoding.h"
#include "platform/libs/posix/stacktrace.h"
#include "platform/libs/text/ascii.h"
#include "platform/libs/text/quote.h"

namespace rc::logger {

// What a logger and its children share, plus what each child adds (name, fields). Immutable once
// built; children get a modified copy.
class Core {
 public:
  Level level = Level::kInfo;
  bool json = true;
  bool caller = true;
  bool stacktrace = true;
  Level stacktrace_level = Level::kError;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<Sink> error_output;
  std::string name;
  // The fixed and attached fields, already encoded: for JSON ',"k":v' per field; for console the
  // object without its closing brace ('{"k": v, "k2": v2').
  std::string fields;
};

namespace {

constexpr Level kAllLevels[] = {Level::kDebug,  Level::kInfo,  Level::kWarn, Level::kError,
                                Level::kDPanic, Level::kPanic, Level::kFatal};

bool MatchLevel(std::string_view text, Level& level) {
  if (text.empty()) {
    level = Level::kInfo;
    return true;
  }
  for (Level l : kAllLevels) {
    const std::string_view name = LevelName(l);
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    if (text == name || text == upper) {
      level = l;
      return true;
    }
  }
  return false;
}

errors::Result<Level> ParseLevel(std::string_view text) {
  Level level;
  if (MatchLevel(text, level)) return level;
  if (MatchLevel(text::AsciiToLower(text), level)) return level;
  return errors::Error::New("unrecognized level: " + text::Quote(text));
}

// Encodes a field value; a value that cannot be encoded becomes null rather than an exception.
void AppendValue(std::string& out, const nlohmann::json& value) {
  if (value.is_string()) {
    internal::AppendJSONString(out, value.get_ref<const std::string&>());
    return;
  }
  if (value.is_discarded()) {
    out.append("null");
    return;
  }
  try {
    out.append(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception&) {
    out.append("null");
  }
}

void AppendField(std::string& out, bool json, std::string_view key, const nlohmann::json& value) {
  if (json) {
    out.push_back(',');
    internal::AppendJSONString(out, key);
    out.push_back(':');
  } else {
    out.append(out.empty() ? "{" : ", ");
    internal::AppendJSONString(out, key);
    out.append(": ");
  }
  AppendValue(out, value);
}

std::string FormatJSON(const Core& core, Level level, const std::source_location& caller,
                       std::string_view msg, const std::string& stack) {
  std::string out;
  out.reserve(192 + msg.size() + core.fields.size() + stack.size());
  out.append("{\"level\":\"").append(LevelName(level)).append("\",\"timestamp\":\"");
  internal::AppendNow(out);
  out.push_back('"');
  if (!core.name.empty()) {
    out.append(",\"logger\":");
    internal::AppendJSONString(out, core.name);
  }
  if (core.caller) {
    // File names need escaping too: a path may hold any byte.
    std::string where;
    internal::AppendShortCaller(where, caller.file_name(), caller.line());
    out.append(",\"caller\":");
    internal::AppendJSONString(out, where);
  }
  out.append(",\"msg\":");
  internal::AppendJSONString(out, msg);
  out.append(core.fields);
  if (!stack.empty()) {
    out.append(",\"stacktrace\":");
    internal::AppendJSONString(out, stack);
  }
  out.append("}\n");
  return out;
}

std::string FormatConsole(const Core& core, Level level, const std::source_location& caller,
                          std::string_view msg, const std::string& stack) {
  std::string out;
  out.reserve(160 + msg.size() + core.fields.size() + stack.size());
  internal::AppendNow(out);
  out.push_back('\t');
  out.append(LevelName(level));
  // Names, paths and above all messages may carry outside text (a task's key, an answer): escaped,
  // they cannot end this record or forge another.
  if (!core.name.empty()) {
    out.push_back('\t');
    internal::AppendConsoleText(out, core.name);
  }
  if (core.caller) {
    std::string where;
    internal::AppendShortCaller(where, caller.file_name(), caller.line());
    out.push_back('\t');
    internal::AppendConsoleText(out, where);
  }
  out.push_back('\t');
  internal::AppendConsoleText(out, msg);
  out.push_back('\t');
  out.append(core.fields);
  out.push_back('}');
  if (!stack.empty()) out.append("\n").append(stack);
  out.push_back('\n');
  return out;
}

}  // namespace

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

bool Base::Enabled(Level level) const { return core_ != nullptr && level >= core_->level; }

void Base::Write(Level level, std::source_location caller, std::string_view msg) const {
  if (Enabled(level)) {
    const Core& core = *core_;
    try {
      std::string stack;
      if (core.stacktrace && level >= core.stacktrace_level) {
        // The record starts at the caller of the logger.
        stack = posix::Stacktrace({"rc::logger::Base::", "rc::logger::SugaredLogger::"});
      }
      const std::string record = core.json ? FormatJSON(core, level, caller, msg, stack)
                                           : FormatConsole(core, level, caller, msg, stack);
      if (errors::Error err = core.sink->Write(record); !err.ok()) {
        std::string report;
        internal::AppendNow(report);
        report.append(" write error: ").append(err.text()).push_back('\n');
        (void)core.error_output->Write(report);
      }
    } catch (...) {
      // Out of memory while formatting, or a sink that throws: the record is lost, the caller
      // carries on.
    }
  }
  if (level == Level::kFatal) {
    // Keep what other parts of the process printed, then end without running static destructors
    // under the feet of threads that are still working.
    std::fflush(nullptr);
    _exit(1);
  }
}

Base Base::With(const Fields& fields) const {
  if (core_ == nullptr || fields.empty()) return *this;
  auto core = std::make_shared<Core>(*core_);
  for (const auto& [key, value] : fields) AppendField(core->fields, core->json, key, value);
  return Base(std::move(core));
}

Base Base::Named(std::string_view name) const {
  if (core_ == nullptr || name.empty()) return *this;
  auto core = std::make_shared<Core>(*core_);
  if (core->name.empty()) {
    core->name = name;
  } else {
    core->name.append(".").append(name);
  }
  return Base(std::move(core));
}

errors::Result<Logger> NewLogger(const Config& settings, std::shared_ptr<Sink> sink,
                                 std::shared_ptr<Sink> error_output) {
  errors::Result<Level> level = ParseLevel(settings.Level);
  if (!level.ok()) return errors::Wrap(level.error(), "[logger] failed to parse log level");

  auto core = std::make_shared<Core>();
  if (settings.Encoding == "json") {
    core->json = true;
  } else if (settings.Encoding == "console") {
    core->json = false;
  } else {
    const errors::Error cause = settings.Encoding.empty()
                                    ? errors::Error::New("no encoder name specified")
                                    : errors::Error::New("no encoder registered for name " +
                                                         text::Quote(settings.Encoding));
    return errors::Wrap(cause, "[logger] failed to build logger");
  }
  core->level = *level;
  core->caller = !settings.DisableCaller;
  core->stacktrace = !settings.DisableStacktrace;
  core->stacktrace_level = settings.Development ? Level::kWarn : Level::kError;
  core->sink = sink ? std::move(sink) : StderrSink();
  core->error_output = error_output ? std::move(error_output) : StderrSink();
  AppendField(core->fields, core->json, "node_id", settings.NodeID);
  AppendField(core->fields, core->json, "service", settings.ServiceName);
  AppendField(core->fields, core->json, "version", settings.ServiceVersion);
  if (core->stacktrace) posix::WarmUpStacktrace();
  return Logger(Base(std::move(core)), std::make_shared<const Config>(settings));
}

}  // namespace rc::logger
