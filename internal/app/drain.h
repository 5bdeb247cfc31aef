// What the application adds for operators: GET /metrics, and the drain on shutdown.
//
// Drain (SHUTDOWN_DRAIN_TIMEOUT_SEC above 0): at the first SIGINT or SIGTERM the instance stops
// fetching tasks and answers readiness with failure, leaves Consul, and waits for the tasks in
// flight to finish and report, up to the timeout or until another termination signal; the
// orderly shutdown follows. Liveness and every other route keep answering meanwhile.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/libs/clock/clock.h"
#include "platform/libs/router/router.h"

namespace app {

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
                      const std::shared_ptr<clocks::Clock>& clock = nullptr);

}  // namespace app
