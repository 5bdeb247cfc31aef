// The application: builds the service's parts in a fixed order, starts the long-running loops,
// waits for SIGINT, SIGTERM or SIGABRT and shuts down.
//
// Start, in this order: the logger; [Consul registration, when CONSUL_ENABLED]; the S3 clients of
// the current and (when S3_OLD_API_URL is set) the old storage, each with its bucket check; the
// gRPC client pool; the repository; the conversion service; the cleaner (its loop starts at
// once); the scheduler on a thread of its own; [the HTTP server]; then the wait for a signal.
// The first start-up failure is returned. Shutdown removes [the Consul registration and] the
// working directory and ends the ffmpeg processes of conversions still running; running tasks
// and loops are not awaited, they end with the process. With SHUTDOWN_DRAIN_TIMEOUT_SEC above 0,
// a first SIGINT or SIGTERM drains first (see drain.h): fetching stops, readiness fails, the
// Consul registration goes, and the tasks in flight get up to that long to finish, cut short by
// another termination signal. The HTTP server also serves GET /metrics.
//
// The bracketed steps belong to the HTTP/Consul integration; app.cpp marks where they go.
#pragma once

#include <signal.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "config/config.h"
#include "internal/record_converter/grpc/clients/pool.h"
#include "internal/record_converter/http/server.h"
#include "internal/record_converter/repositories/s3.h"
#include "internal/record_converter/services/cleaner.h"
#include "internal/record_converter/services/record_converter.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/logger/logger.h"
#include "platform/libs/s3/s3.h"
#include "tools/pkg/consul/consul.h"
#include "tools/pkg/consul/registration.h"

namespace rc::app {

class App {
 public:
  // config must outlive the App.
  explicit App(const config::Config& config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts everything, blocks until the first termination signal and shuts down. Returns the
  // start-up failure, or no error after an orderly shutdown. Call once, from the main thread,
  // before any other thread of the process exists (the termination signals are blocked for
  // every thread started from here on, and taken by this thread alone).
  errors::Error Start();

 private:
  errors::Error initLogger();
  // The control group's limits as the conversion service takes them; none when they can't be
  // read (logged).
  services::Resources ControlGroupResources() const;
  errors::Error initConsul();
  errors::Error initS3Clients();
  errors::Error initHttpServer();
  void gracefulDown(services::RecordConverterService& service);
  void drain(services::RecordConverterService& service, const sigset_t& signals);

  const config::Config& config_;
  std::shared_ptr<http::Server> httpServer_;
  std::shared_ptr<s3::Client> s3Client_;
  std::shared_ptr<s3::Client> s3OldClient_;  // null without an old storage
  std::shared_ptr<consul::Consul> consul_;   // null unless Consul is enabled
  std::optional<logger::SugaredLogger> logger_;

  // Parts that live until the process ends.
  std::shared_ptr<clients::ClientsPool> pool_;
  std::shared_ptr<repositories::S3Repository> repository_;
  std::shared_ptr<services::RecordConverterService> service_;
  std::unique_ptr<services::CleanerService> cleaner_;
  std::optional<std::thread> scheduler_;
  // Set when the scheduler has ended (only after StopFetching, once its task workers ended).
  const std::shared_ptr<std::atomic<bool>> schedulerEnded_ =
      std::make_shared<std::atomic<bool>>(false);
  // Set when the drain begins; readiness then fails.
  const std::shared_ptr<std::atomic<bool>> draining_ = std::make_shared<std::atomic<bool>>(false);
};

// A client of one object storage, after checking that its bucket exists. saveAttempts is not used
// here; caFile, when not empty, is the PEM bundle of the authorities trusted over HTTPS;
// transferStreams, above 1, the connections one large transfer may use at once; uploadCheck, the
// integrity check of uploads over plain HTTP (s3_upload_options.h). Errors:
// "create client: <cause>", "check bucket exists: <cause>", "bucket <name> does not exist".
errors::Result<std::shared_ptr<s3::Client>> makeS3Client(
    const std::string& endpoint, const std::string& accessKey, const std::string& secretKey,
    const std::string& bucket, int32_t saveAttempts, bool useSSL, bool insecureSkipVerify,
    const std::string& caFile = "", int32_t transferStreams = 1,
    s3::UploadCheck uploadCheck = s3::UploadCheck::kContentMd5);

}  // namespace rc::app
