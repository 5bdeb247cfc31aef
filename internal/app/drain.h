// What the application adds for operators: GET /metrics, and the drain on shutdown.
//
// Drain (SHUTDOWN_DRAIN_TIMEOUT_SEC above 0): at the first SIGINT or SIGTERM the instance stops
// fetching tasks and answers readiness with failure, leaves Consul, and waits for the tasks in
// flight to finish and report, up to the timeout or until another termination signal; the
// orderly shutdown follows. Liveness and every other route keep answering meanwhile. Tasks still
// running when the drain ends are left to the records service's expiry (nothing reports them), so
// each is logged and counted.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "internal/record_converter/services/task_board.h"

#include "platform/libs/clock/clock.h"
#include "platform/libs/logger/logger.h"
#include "platform/libs/router/router.h"

namespace rc::app {

// Adds GET /metrics (the service's metrics in the Prometheus text format) to the router, and a
// middleware that answers GET /api/v1/ready with 503 {"status":"FAIL","health":{"errors":
// ["shutting down"]}} once *draining is true.
void AddOperatorRoutes(router::Router& router, std::shared_ptr<const std::atomic<bool>> draining);

enum class DrainEnd { kFinished, kTimedOut, kSignalled };

// Waits until finished() is true, timeout has passed or one of signals (blocked in every thread)
// arrives, whichever comes first; finished is asked every 50 ms. The timeout is measured on clock
// (null: the steady clock).
DrainEnd WaitForDrain(const sigset_t& signals, std::chrono::seconds timeout,
                      const std::function<bool()>& finished,
                      const std::shared_ptr<clock::Clock>& clock = nullptr);

// Logs each task at Error, "task <id> abandoned at shutdown in stage <stage>, <ms> ms after its
// fetch; the records service's expiry hands it out again" with the fields task_id, stage and
// s3_path, and counts it in record_converter_tasks_abandoned_total by its stage. now is the
// moment the drain ended, on the clock the fetch times were taken on.
void ReportAbandonedTasks(const logger::SugaredLogger& log,
                          const std::vector<services::TaskProgress>& tasks,
                          std::chrono::steady_clock::time_point now);

}  // namespace rc::app
