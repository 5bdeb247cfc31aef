/*
 * Defines the two errors callers can match as causes and builds a run's failures on them:
 * NotStarted and Exceeded wrap one under their own text, then pass it to Failed, which attaches
 * the reason.
 */
#include "platform/libs/process/failure.h"

#include <utility>

namespace rc::process {

const errors::Error ErrLimitExceeded = errors::Error::New("limit exceeded");
const errors::Error ErrNotStarted = errors::Error::New("not started");

namespace internal {

errors::Error Failed(const errors::Error& err, std::string reason) {
  return errors::WithPayload(err, RunFailure{std::move(reason)});
}

errors::Error NotStarted(std::string text) {
  return Failed(errors::Error::WithCause(std::move(text), ErrNotStarted), "not_started");
}

errors::Error Exceeded(const Bound& bound) {
  return Failed(errors::Error::WithCause(bound.exceeded, ErrLimitExceeded), bound.name);
}

}  // namespace internal
}  // namespace rc::process
