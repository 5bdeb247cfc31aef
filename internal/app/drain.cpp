#include "internal/app/drain.h"

#include <time.h>

#include <algorithm>
#include <utility>

#include "internal/record_converter/metrics/metrics.h"

namespace rc::app {

void AddOperatorRoutes(router::Router& router, std::shared_ptr<const std::atomic<bool>> draining) {
  router.GET("/metrics", [](router::Context& c) {
    return c.Blob(200, std::string(metrics::ContentType()), metrics::Expose());
  });
  router.Use([draining = std::move(draining)](router::Handler next) -> router::Handler {
    return [draining, next = std::move(next)](router::Context& c) -> errors::Error {
      if (draining->load() && c.Method() == "GET" && c.Path() == "/api/v1/ready") {
        nlohmann::ordered_json body;
        body["status"] = "FAIL";
        body["health"]["errors"] = nlohmann::ordered_json::array({"shutting down"});
        return c.JSON(503, body);
      }
      return next(c);
    };
  });
}

DrainEnd WaitForDrain(const sigset_t& signals, std::chrono::seconds timeout,
                      const std::function<bool()>& finished,
                      const std::shared_ptr<clock::Clock>& clock) {
  using Clock = clock::Clock;
  clock::Clock& time = clock::OrReal(clock);
  const auto deadline = time.Now() + timeout;
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (;;) {
    if (finished()) return DrainEnd::kFinished;
    const auto left = deadline - time.Now();
    if (left <= Clock::Duration::zero()) return DrainEnd::kTimedOut;
    // The slice is real time: the signals arrive in it.
    const auto wait = std::min<Clock::Duration>(left, kSlice);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    if (::sigtimedwait(&signals, nullptr, &ts) > 0) return DrainEnd::kSignalled;
  }
}

void ReportAbandonedTasks(const logger::SugaredLogger& log,
                          const std::vector<services::TaskProgress>& tasks,
                          std::chrono::steady_clock::time_point now) {
  for (const services::TaskProgress& task : tasks) {
    const std::string_view stage = services::StageName(task.stage);
    metrics::TaskAbandoned(stage);
    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(now - task.fetched);
    log.With({{"task_id", task.id}, {"stage", std::string(stage)}, {"s3_path", task.source_key}})
        .Errorf(
            "task {} abandoned at shutdown in stage {}, {} ms after its fetch; the records "
            "service's expiry hands it out again",
            task.id, stage, ran.count());
  }
}

}  // namespace rc::app
