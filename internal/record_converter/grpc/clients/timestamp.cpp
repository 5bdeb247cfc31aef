#include "internal/record_converter/grpc/clients/timestamp.h"

#include <limits>

namespace rc::clients {

namespace {
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
}

google::protobuf::Timestamp ToTimestamp(TimePoint t) {
  std::int64_t ns = t.time_since_epoch().count();
  std::int64_t seconds = ns / kNanosPerSecond;
  std::int64_t nanos = ns % kNanosPerSecond;
  if (nanos < 0) {  // times before the epoch: floor, so that nanos stays non-negative
    nanos += kNanosPerSecond;
    seconds -= 1;
  }
  google::protobuf::Timestamp ts;
  ts.set_seconds(seconds);
  ts.set_nanos(static_cast<std::int32_t>(nanos));
  return ts;
}

TimePoint FromTimestamp(const google::protobuf::Timestamp& ts) {
  __int128 ns = static_cast<__int128>(ts.seconds()) * kNanosPerSecond + ts.nanos();
  constexpr auto kLowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto kHighest = std::numeric_limits<std::int64_t>::max();
  if (ns < kLowest) ns = kLowest;
  if (ns > kHighest) ns = kHighest;
  return TimePoint(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

}  // namespace rc::clients
