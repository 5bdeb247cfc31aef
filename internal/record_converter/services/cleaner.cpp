/*
 * Purges expired tasks periodically on a background thread. The factory builds the object and then
 * starts loop, which waits one period, calls clean, counts the outcome and logs a failure before
 * waiting again. The thread's stop token is checked around the wait and also passed into it.
 */
#include "internal/record_converter/services/cleaner.h"

#include <algorithm>
#include <chrono>

#include "config/config.h"
#include "internal/record_converter/metrics/metrics.h"

namespace rc::services {

CleanerService::CleanerService(const config::Config& cfg,
                               std::shared_ptr<clients::ClientsPool> pool,
                               logger::SugaredLogger logger, std::shared_ptr<clock::Clock> clock)
    : config_(cfg),
      grpcClientsPool_(std::move(pool)),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : clock::Real()) {}

CleanerService::~CleanerService() {
  // An object built directly through the constructor has no running thread to stop.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::unique_ptr<CleanerService> NewCleanerService(const config::Config& cfg,
                                                  std::shared_ptr<clients::ClientsPool> pool,
                                                  logger::SugaredLogger logger,
                                                  std::shared_ptr<clock::Clock> clock) {
  auto cleaner =
      std::make_unique<CleanerService>(cfg, std::move(pool), std::move(logger), std::move(clock));
  CleanerService* c = cleaner.get();
  // Started only once the object is fully built. The raw pointer stays valid when the unique_ptr
  // is moved, and the destructor joins the thread before the fields go.
  c->thread_ = std::jthread([c](const std::stop_token& stop) { c->loop(stop); });
  return cleaner;
}

void CleanerService::loop(const std::stop_token& stop) {
  // A negative setting counts as zero: -5 gives a period of 0 seconds.
  const auto period = std::chrono::seconds(std::max(0, config_.RecordConverter.CleaningTimeSec));
  while (!stop.stop_requested()) {
    {
      locks::MutexLock lock(mu_);
      // The predicate never holds, so a wake-up is no reason to purge early. The block ends before
      // clean(), so mu_ is not held during the request.
      clock_->WaitFor(wake_, lock.native(), stop, period, [] { return false; });
    }
    if (stop.stop_requested()) return;
    errors::Error err = clean();
    metrics::CleanerPurge(err.ok());
    if (!err.ok()) logger_.Error(err);
  }
}

errors::Error CleanerService::clean() {
  logger_.Debug("Cleaning convert tasks...");
  auto cleaned = grpcClientsPool_->GetVazurezaClient()->CleanExpiredTasks();
  if (!cleaned.ok()) return cleaned.error();
  logger_.Debugf("Were cleaned {} expired convert tasks", *cleaned);
  return {};
}

}  // namespace rc::services
