// google.protobuf.Timestamp <-> TimePoint (internal to this package).
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include "internal/record_converter/grpc/clients/task.h"

namespace rc::clients {

// seconds since the epoch (rounded down) and the fraction in nanoseconds (0..999999999).
google::protobuf::Timestamp ToTimestamp(TimePoint t);
// seconds + nanos, normalised like Go's time.Unix; clamped to TimePoint's range.
TimePoint FromTimestamp(const google::protobuf::Timestamp& ts);

}  // namespace rc::clients
