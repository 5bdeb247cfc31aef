#include "internal/app/app.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "config/logger_settings.h"
#include "internal/app/consul_instance.h"
#include "internal/app/drain.h"
#include "internal/app/s3_upload_options.h"
#include "internal/record_converter/metrics/metrics.h"
#include "platform/libs/cgroup/cgroup.h"
#include "platform/libs/posix/file.h"
#include "platform/libs/posix/jail.h"
#include "platform/libs/process/run.h"
#include "platform/libs/strconv/strconv.h"

namespace rc::app {
namespace {

// The termination signals that start the orderly shutdown. SIGKILL can't be caught.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGABRT);
  return set;
}

// The process's resident memory now (/proc/self/statm); 0 when it can't be read.
int64_t OwnResidentBytes() {
  auto statm = posix::ReadFile("/proc/self/statm", 4096);
  if (!statm.ok()) return 0;
  // "<size> <resident> ...", in pages.
  const std::string_view text = *statm;
  const size_t from = text.find(' ');
  if (from == std::string_view::npos) return 0;
  const size_t to = text.find(' ', from + 1);
  auto resident = strconv::ParseInt(text.substr(from + 1, to - from - 1), 64);
  if (!resident.ok()) return 0;
  return *resident * ::sysconf(_SC_PAGESIZE);
}

errors::Error Around(std::string_view format, const errors::Error& err) {
  return errors::Error::WithCause(fmt::format(fmt::runtime(format), err.text()), err);
}

}  // namespace

App::App(const config::Config& config) : config_(config) {}

App::~App() {
  // The scheduler never ends; it goes with the process.
  if (scheduler_ && scheduler_->joinable()) scheduler_->detach();
}

errors::Error App::Start() {
  // Blocked here, before any thread exists, so every thread inherits the mask and the signals
  // wait for gracefulDown instead of ending the process half-way.
  sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Every thread (task workers, upload parts, encryption, HTTP) would otherwise get a malloc
  // arena of its own that keeps what the thread freed; two keep resident memory small and flat.
  mallopt(M_ARENA_MAX, 2);

  // 1. Logger.
  if (auto err = initLogger(); !err.ok()) return Around("app - Run - can't start logger: {}", err);

  // A working directory others can write to would let them plant links the service follows.
  if (auto err = posix::CheckWorkingDirectory(config_.RecordConverter.WorkingDir); !err.ok()) {
    return Around("app - Run - unsafe working directory: {}", err);
  }

  // 2. Consul registration; its failure ends the process.
  if (config_.Consul.Enabled) {
    if (auto err = initConsul(); !err.ok()) logger_->Fatal(err);
    logger_->With({{"consul-service-instance", "registered"}}).Info("");
  }

  // 3. S3 clients.
  if (auto err = initS3Clients(); !err.ok())
    return Around("app - Run - can't connect to s3: {}", err);

  // 4. gRPC client pool.
  auto pool = clients::NewClientsPool(config_);
  if (!pool.ok()) return Around("can't init grpc clients pool: {}", pool.error());
  pool_ = std::move(*pool);

  // 5.-7. Repository, conversion service, cleaner (whose loop starts at once).
  repository_ = repositories::NewS3Repository(config_, s3Client_, s3OldClient_, *logger_);
  service_ = services::NewRecordConverterService(config_, pool_, repository_, *logger_,
                                                 /*clock=*/nullptr, ControlGroupResources());
  cleaner_ = services::NewCleanerService(config_, pool_, *logger_);
  metrics::Init(config_.ServiceVersion, [service = service_] { return service->TasksInFlight(); });
  metrics::InitCost(service_->CostBudget(),
                    [service = service_] { return service->CostInFlight(); });
  metrics::InitMemory(
      service_->MemoryBudgetTotal(), [service = service_] { return service->MemoryInFlight(); },
      [service = service_] { return service->MemoryWanted(); });
  if (service_->MemoryBudgetTotal() > 0) {
    logger_->Infof("conversions share a memory budget of {} MiB",
                   service_->MemoryBudgetTotal() >> 20);
  }

  // 8. Scheduler.
  scheduler_.emplace([service = service_, ended = schedulerEnded_] {
    // Runs until the service stops fetching; the service reports its own failures, it never
    // returns one.
    (void)service->Start();
    ended->store(true);
  });

  // 9. HTTP server.
  if (auto err = initHttpServer(); !err.ok())
    return Around("app - Run - can't init http server: {}", err);

  // 10. Wait for a signal and shut down.
  gracefulDown(*service_);
  return {};
}

services::Resources App::ControlGroupResources() const {
  services::Resources resources;
  auto limits = cgroup::ReadLimits();
  if (!limits.ok()) {
    // Without the limits the service runs as it would outside a control group.
    logger_->Warnf("control group limits not read, none assumed: {}", limits.error());
    return resources;
  }
  resources.memory_limit = limits->memory_bytes;
  resources.cpus = limits->CpuCount();
  resources.own_resident = OwnResidentBytes();
  if (resources.memory_limit || resources.cpus > 0) {
    logger_->Infof("control group limits: memory {}, CPU {}",
                   resources.memory_limit ? fmt::format("{} MiB", *resources.memory_limit >> 20)
                                          : std::string("none"),
                   resources.cpus > 0 ? fmt::format("{} (ffmpeg threads)", resources.cpus)
                                      : std::string("none"));
  }
  return resources;
}

errors::Error App::initLogger() {
  auto built = logger::NewLogger(config::LoggerSettings(config_));
  if (!built.ok()) return built.error();
  logger_.emplace(built->BaseLogger());
  return {};
}

errors::Error App::initConsul() {
  auto connected =
      consul::InitConsul(ConsulInstance(config_), *logger_, {}, metrics::ConsulRegistrationPass);
  if (!connected.ok()) return connected.error();
  consul_ = std::move(*connected);
  return {};
}

errors::Error App::initHttpServer() {
  auto server = http::New(config_, *logger_, s3Client_, consul_);
  if (!server.ok()) return server.error();
  httpServer_ = std::move(*server);
  AddOperatorRoutes(httpServer_->Router(), draining_);
  // The server lives until the process ends; a serving failure (a taken port) is fatal.
  std::thread([server = httpServer_, log = *logger_] {
    if (auto err = server->Start(); !err.ok()) log.Fatal(err);
  }).detach();
  return {};
}

errors::Error App::initS3Clients() {
  const auto& s3 = config_.S3;
  // Decided once, from what this machine offers; the old storage is only read from.
  auto check = ChooseUploadCheck(s3.UploadCheck);
  if (!check.ok()) return errors::Wrap(check.error(), "make s3 client");
  if (s3.UseSSL) {
    logger_->Info("S3 uploads: over HTTPS, unsigned payload under TLS (S3_UPLOAD_CHECK " +
                  s3.UploadCheck + " applies to plain HTTP only)");
  } else {
    logger_->Info("S3 uploads: integrity check " + check->name + " (" + check->why + ")");
  }
  auto client =
      makeS3Client(s3.ApiUrl, s3.AccessKey, s3.SecretKey, s3.BucketName, s3.SaveAttempts, s3.UseSSL,
                   s3.InsecureSkipVerify, s3.CACert, s3.TransferStreams, check->check);
  if (!client.ok()) return errors::Wrap(client.error(), "make s3 client");
  s3Client_ = std::move(*client);

  const auto& old = config_.S3Old;
  if (old.ApiUrl.empty()) return {};
  auto oldClient =
      makeS3Client(old.ApiUrl, old.AccessKey, old.SecretKey, old.BucketName, old.SaveAttempts,
                   old.UseSSL, old.InsecureSkipVerify, old.CACert, old.TransferStreams);
  if (!oldClient.ok()) return errors::Wrap(oldClient.error(), "make s3 old client");
  s3OldClient_ = std::move(*oldClient);
  return {};
}

void App::gracefulDown(services::RecordConverterService& service) {
  sigset_t signals = TerminationSignals();
  int signo = 0;
  while (sigwait(&signals, &signo) != 0) {
  }
  const bool drains = config_.ShutdownDrainTimeoutSec > 0 && signo != SIGABRT;
  if (drains) drain(service, signals);  // leaves Consul itself, before waiting
  if (consul_ && !drains) {
    consul::DeregisterInstance(*consul_, ConsulInstance(config_), *logger_);
  }
  if (auto err = service.DeleteAllRecordsDir(); !err.ok()) logger_->Error(err);
  // Parts of failed uploads whose abort the storage never confirmed stay stored: name them.
  for (const auto& client : {s3Client_, s3OldClient_}) {
    if (!client) continue;
    for (const auto& p : client->StopAborts()) {
      logger_->Warnf("multipart upload {} of {}/{} not aborted: its parts stay in the storage",
                     p.upload_id, p.bucket, p.key);
    }
  }
  // The ffmpeg runs of abandoned conversions must not go on after the service and its working
  // directory are gone: an instance started next would run its conversions beside them.
  process::EndChildren();
  // A second signal stays blocked and pending: it has no further effect.
}

void App::drain(services::RecordConverterService& service, const sigset_t& signals) {
  // Fetching stops and readiness fails at the signal itself: no fetch starts after it.
  service.StopFetching();
  draining_->store(true);
  logger_->Infof("shutdown drain begins: {} tasks in flight, waiting up to {} s",
                 service.TasksInFlight(), config_.ShutdownDrainTimeoutSec);
  // Out of Consul before the wait, so that nothing new is routed here meanwhile.
  if (consul_) consul::DeregisterInstance(*consul_, ConsulInstance(config_), *logger_);
  const DrainEnd end = WaitForDrain(signals, std::chrono::seconds(config_.ShutdownDrainTimeoutSec),
                                    [ended = schedulerEnded_] { return ended->load(); });
  switch (end) {
    case DrainEnd::kFinished: logger_->Info("shutdown drain complete: no tasks in flight"); break;
    case DrainEnd::kTimedOut:
      logger_->Warnf("shutdown drain timed out: {} tasks in flight are left",
                     service.TasksInFlight());
      break;
    case DrainEnd::kSignalled:
      logger_->Warnf("shutdown drain cut short by a signal: {} tasks in flight are left",
                     service.TasksInFlight());
      break;
  }
  if (end != DrainEnd::kFinished) {
    ReportAbandonedTasks(*logger_, service.TasksInProgress(), std::chrono::steady_clock::now());
  }
}

errors::Result<std::shared_ptr<s3::Client>> makeS3Client(
    const std::string& endpoint, const std::string& accessKey, const std::string& secretKey,
    const std::string& bucket, int32_t /*saveAttempts*/, bool useSSL, bool insecureSkipVerify,
    const std::string& caFile, int32_t transferStreams, s3::UploadCheck uploadCheck) {
  s3::Options options;
  options.endpoint = endpoint;
  options.access_key = accessKey;
  options.secret_key = secretKey;
  options.use_ssl = useSSL;
  options.insecure_skip_verify = insecureSkipVerify;
  options.ca_file = caFile;
  options.region = "dc1";
  SetServiceTransferOptions(options, transferStreams, uploadCheck);
  auto client = s3::Client::New(std::move(options));
  if (!client.ok()) return errors::Wrap(client.error(), "create client");
  auto exists = (*client)->BucketExists(bucket);
  if (!exists.ok()) return errors::Wrap(exists.error(), "check bucket exists");
  if (!*exists) return errors::Error::New(fmt::format("bucket {} does not exist", bucket));
  return std::move(*client);
}

}  // namespace rc::app
