// record_converter: reads its configuration (optionally from an env file), resolves the address
// it advertises and runs the service. Exit status: 0 after an orderly stop, 1 for a start-up
// failure, 2 for a rejected command line, 255 for a failed env file.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/record_converter/flags.h"
#include "config/config.h"
#include "config/logger_settings.h"
#include "platform/libs/envfile/envfile.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/logger/logger.h"
#include "platform/libs/stdlog/stdlog.h"
#include "tools/pkg/net/netaddr.h"

namespace {

void PrintOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Stands in for App{cfg}.Start() until the application object is assembled: builds the logger
// and reports the start.
errors::Error RunService(const config::Config& cfg) {
  auto built = logger::NewLogger(config::LoggerSettings(cfg));
  if (!built.ok()) {
    return errors::Error::WithCause("app - Run - can't start logger: " + built.error().text(),
                                    built.error());
  }
  logger::SugaredLogger log(built->BaseLogger());
  log.Info("record converter started");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "record_converter";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const cmd::Flags flags = cmd::ParseFlags(program, args);
  if (flags.exit) {
    std::fwrite(flags.message.data(), 1, flags.message.size(), stderr);
    return flags.status;
  }

  if (!flags.env.empty()) {
    PrintOut("env is used " + flags.env + "\n");
    if (auto err = envfile::Load(flags.env)) {
      PrintOut("env replace err " + err.text() + "\n");
      return 255;
    }
  }

  auto cfg = config::NewConfig();
  if (!cfg.ok()) {
    stdlog::Print("config error: " + cfg.error().text());
    return 1;
  }

  PrintOut("Service version: " + cfg->ServiceVersion + "\n");

  auto addr = net::NetAddrOfInterface(cfg->Network.InterfaceName, cfg->Network.InterfaceAddrIndex);
  if (!addr.ok()) {
    stdlog::Print("Network interface error: " + addr.error().text());
    return 1;
  }
  cfg->Network.Addr = *addr;

  if (auto err = RunService(*cfg)) {
    stdlog::Print("Service start error: " + err.text());
    return 1;
  }
  return 0;
}
