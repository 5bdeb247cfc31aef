// record_converter: reads its configuration (optionally from an env file), resolves the address
// it advertises and runs the service. Exit status: 0 after an orderly stop, 1 for a start-up
// failure, 2 for a rejected command line, 255 for a failed env file. Running out of memory
// during start-up is such a failure too, reported like the others rather than aborting.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cmd/record_converter/flags.h"
#include "config/config.h"
#include "internal/app/app.h"
#include "platform/libs/envfile/envfile.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/stdlog/stdlog.h"
#include "tools/pkg/net/netaddr.h"

namespace {

// Output nobody reads is lost output, not the end of the service: without this a closed reader
// of standard output or error would kill the process with SIGPIPE at its next line. Children
// (ffmpeg) get the default disposition back when they are started.
void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

// The HTTP server holds thousands of client connections; the soft descriptor limit (often 1024)
// is raised to the hard one. A failure leaves the limit as it was and the server's connection cap
// follows whatever limit is in force.
void RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

void PrintOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// What an exception that escaped a start-up step says about it.
std::string ExceptionText() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Start-up up to the running service; returns the exit status. Each step's failure, an
// exception included, is reported with that step's message.
int Run(int argc, char** argv) {
  const char* step = "Service start error: ";
  try {
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "record_converter";
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const rc::cmd::Flags flags = rc::cmd::ParseFlags(program, args);
    if (flags.exit) {
      std::fwrite(flags.message.data(), 1, flags.message.size(), stderr);
      return flags.status;
    }

    if (!flags.env.empty()) {
      PrintOut("env is used " + flags.env + "\n");
      rc::errors::Error err;
      try {
        err = rc::envfile::Load(flags.env);
      } catch (...) {
        err = rc::errors::Error::New(ExceptionText());
      }
      if (!err.ok()) {
        PrintOut("env replace err " + err.text() + "\n");
        return 255;
      }
    }

    step = "config error: ";
    auto cfg = rc::config::NewConfig();
    if (!cfg.ok()) {
      rc::stdlog::Print("config error: " + cfg.error().text());
      return 1;
    }

    PrintOut("Service version: " + cfg->ServiceVersion + "\n");

    step = "Network interface error: ";
    auto addr =
        rc::net::NetAddrOfInterface(cfg->Network.InterfaceName, cfg->Network.InterfaceAddrIndex);
    if (!addr.ok()) {
      rc::stdlog::Print("Network interface error: " + addr.error().text());
      return 1;
    }
    cfg->Network.Addr = *addr;

    step = "Service start error: ";
    rc::app::App application(*cfg);
    const rc::errors::Error err = application.Start();
    if (!err.ok()) rc::stdlog::Print("Service start error: " + err.text());
    return !err.ok() ? 1 : 0;
  } catch (...) {
    rc::stdlog::Print(step + ExceptionText());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  IgnoreBrokenPipes();
  RaiseDescriptorLimit();
  const int status = Run(argc, argv);
  // Task workers and loops may still be running; they are abandoned, so the process ends here
  // without running destructors that they might still be using.
  std::fflush(nullptr);
  std::_Exit(status);
}
