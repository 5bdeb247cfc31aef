// Structured logger.
//
// NewLogger builds a process-wide structured logger from a settings record. Records are JSON
// objects (or console lines) written to standard error, one record per single write, so records
// from many threads never interleave. Keys of a JSON record, in order: "level", "timestamp",
// "logger" (named children only), "caller" (unless DisableCaller), "msg", "node_id", "service",
// "version", the fields attached with With() in attachment order, and "stacktrace" (from error
// upwards, from warn upwards in development mode, unless DisableStacktrace).
//
// The rest of the system uses SugaredLogger: per level a print form (Info(msg), Info(err)) and a
// format form (Infof("copied {} bytes", n), fmt syntax, checked when compiled). The caller
// reported is the code that
// called the level method. Fatal writes the record and ends the process with status 1.
// A failed write is reported on standard error and otherwise ignored.
//
// All types here are cheap to copy and safe for concurrent use.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/libs/errors/errors.h"

namespace rc::logger {

enum class Level { kDebug = -1, kInfo = 0, kWarn, kError, kDPanic, kPanic, kFatal };

// "debug", "info", ...
std::string_view LevelName(Level level);

struct WriteToFileConfig {
  bool IsEnabled = false;
  std::string Path;
};

// Settings of the logger library (not the service's configuration record).
struct Config {
  std::string NodeID;
  std::string ServiceName;
  std::string ServiceVersion;
  std::string Level;     // empty means info; level names in any case
  std::string Encoding;  // "json" or "console"
  bool Development = false;
  bool DisableCaller = false;
  bool DisableStacktrace = false;
  std::shared_ptr<logger::WriteToFileConfig> WriteToFileConfig;  // no effect: output is stderr
  std::string RequestIDFieldName;                                // no effect in this service
};

// One attached field; values keep the order in which they were attached.
using Field = std::pair<std::string, nlohmann::json>;
using Fields = std::vector<Field>;

// Destination of whole records. The default writes to standard error (fd 2).
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one whole record; returns an error when the write failed.
  virtual errors::Error Write(std::string_view record) = 0;
};
std::shared_ptr<Sink> StderrSink();

class Core;  // implementation detail shared by a logger and all its children

// The built structured logger.
class Base {
 public:
  explicit Base(std::shared_ptr<const Core> core) : core_(std::move(core)) {}
  bool Enabled(Level level) const;
  // Writes one record (Fatal: then exits with status 1).
  void Write(Level level, std::source_location caller, std::string_view msg) const;
  Base With(const Fields& fields) const;
  Base Named(std::string_view name) const;

 private:
  std::shared_ptr<const Core> core_;
};

// A format template that remembers where it was written (the caller of the level method). A
// template written in the code is checked against the arguments' types when it is compiled, as
// fmt::format checks its own (errors print as their text); one made at run time is passed as
// fmt::runtime(text), unchecked, and a bad one is then written as it is.
template <typename... Args>
struct Format {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval Format(const S& s,
                   std::source_location loc = std::source_location::current())  // NOLINT
      : text(Checked(s)), loc(loc) {}
  Format(fmt::basic_runtime<char> s,  // NOLINT: implicit like fmt's own format strings
         std::source_location loc = std::source_location::current())
      : text(s.str.data(), s.str.size()), loc(loc) {}
  std::string_view text;
  std::source_location loc;

 private:
  template <typename S>
  static consteval std::string_view Checked(const S& s) {
    [[maybe_unused]] const fmt::format_string<Args...> check(s);  // fails to compile when bad
    return std::string_view(s);
  }
};

// The type an argument is formatted as: errors as their text, the rest as they are.
template <typename T>
using FormatArg = std::conditional_t<std::is_same_v<T, errors::Error>, std::string, T>;

// The print/format form handed to every component.
class SugaredLogger {
 public:
  explicit SugaredLogger(Base base) : base_(std::move(base)) {}

#define RC_LOGGER_LEVEL(Name, Lvl)                                                                \
  void Name(std::string_view msg, std::source_location loc = std::source_location::current())     \
      const {                                                                                     \
    base_.Write(Lvl, loc, msg);                                                                   \
  }                                                                                               \
  void Name(const char* msg, std::source_location loc = std::source_location::current()) const {  \
    base_.Write(Lvl, loc, msg);                                                                   \
  }                                                                                               \
  void Name(const std::string& msg, std::source_location loc = std::source_location::current())   \
      const {                                                                                     \
    base_.Write(Lvl, loc, msg);                                                                   \
  }                                                                                               \
  void Name(const errors::Error& err, std::source_location loc = std::source_location::current()) \
      const {                                                                                     \
    base_.Write(Lvl, loc, err.text());                                                            \
  }                                                                                               \
  template <typename... Args>                                                                     \
  void Name##f(Format<FormatArg<Args>...> f, const Args&... args) const {                         \
    if (base_.Enabled(Lvl)) base_.Write(Lvl, f.loc, FormatMessage(f.text, args...));              \
  }
  RC_LOGGER_LEVEL(Debug, Level::kDebug)
  RC_LOGGER_LEVEL(Info, Level::kInfo)
  RC_LOGGER_LEVEL(Warn, Level::kWarn)
  RC_LOGGER_LEVEL(Error, Level::kError)
  RC_LOGGER_LEVEL(Fatal, Level::kFatal)
#undef RC_LOGGER_LEVEL

  // A child with extra fixed fields (after "version", in the given order).
  SugaredLogger With(const Fields& fields) const { return SugaredLogger(base_.With(fields)); }
  // A named child; nested names are joined with ".".
  SugaredLogger Named(std::string_view name) const { return SugaredLogger(base_.Named(name)); }
  const Base& base() const { return base_; }

 private:
  // Errors print as their text; a bad template never throws.
  template <typename... Args>
  static std::string FormatMessage(std::string_view text, const Args&... args) {
    try {
      return fmt::vformat(text, fmt::make_format_args(Printable(args)...));
    } catch (const fmt::format_error&) {
      return std::string(text);
    }
  }
  template <typename T>
  static const T& Printable(const T& v) {
    // v is the caller's argument, alive for the whole format call that reads it.
    // NOLINTNEXTLINE(bugprone-return-const-ref-from-parameter)
    return v;
  }
  static const std::string& Printable(const errors::Error& e) { return e.text(); }

  Base base_;
};

// Result of NewLogger: the built logger and the settings it was built from.
class Logger {
 public:
  Logger(Base base, std::shared_ptr<const Config> config)
      : base_(std::move(base)), config_(std::move(config)) {}
  const Base& BaseLogger() const { return base_; }
  const Config& config() const { return *config_; }

 private:
  Base base_;
  std::shared_ptr<const Config> config_;
};

// Errors: "[logger] failed to parse log level: unrecognized level: %q",
// "[logger] failed to build logger: no encoder name specified",
// "[logger] failed to build logger: no encoder registered for name %q".
// error_output receives the logger's own errors ("<time> write error: <text>" when sink fails).
errors::Result<Logger> NewLogger(const Config& settings, std::shared_ptr<Sink> sink = StderrSink(),
                                 std::shared_ptr<Sink> error_output = StderrSink());

}  // namespace rc::logger
