// The expired-task cleaner: every CLEANING_TIME_SEC seconds it asks the records service to purge
// expired conversion tasks and logs the outcome (successes at Debug, failures at Error).
//
// The loop runs on a thread of its own from NewCleanerService on, for as long as the cleaner
// lives (the application keeps it until the process ends); destroying the cleaner stops the
// loop and waits for it.
#pragma once

#include <condition_variable>
#include <memory>
#include <thread>

#include "internal/record_converter/grpc/clients/pool.h"
#include "platform/libs/clock/clock.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/locks/mutex.h"
#include "platform/libs/logger/logger.h"

namespace rc::config {
struct Config;
}

namespace rc::services {

class CleanerService {
 public:
  // Use NewCleanerService.
  CleanerService(const config::Config& cfg, std::shared_ptr<clients::ClientsPool> pool,
                 logger::SugaredLogger logger, std::shared_ptr<clock::Clock> clock = nullptr);
  ~CleanerService();
  CleanerService(const CleanerService&) = delete;
  CleanerService& operator=(const CleanerService&) = delete;

  // One purge request through a records client picked from the pool; its error unchanged.
  errors::Error clean();

 private:
  friend std::unique_ptr<CleanerService> NewCleanerService(const config::Config&,
                                                           std::shared_ptr<clients::ClientsPool>,
                                                           logger::SugaredLogger,
                                                           std::shared_ptr<clock::Clock>);
  void loop(const std::stop_token& stop);

  const config::Config& config_;
  std::shared_ptr<clients::ClientsPool> grpcClientsPool_;
  logger::SugaredLogger logger_;
  const std::shared_ptr<clock::Clock> clock_;
  locks::Mutex mu_;  // guards nothing: the timed wait needs one
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped and joined first on destruction
};

// Makes the cleaner and starts its loop: the first purge comes one period after this call, each
// next one a period after the previous ended. cfg and pool must outlive the cleaner. The period is
// measured on clock (null: the steady clock).
std::unique_ptr<CleanerService> NewCleanerService(const config::Config& cfg,
                                                  std::shared_ptr<clients::ClientsPool> pool,
                                                  logger::SugaredLogger logger,
                                                  std::shared_ptr<clock::Clock> clock = nullptr);

}  // namespace rc::services
