// Stretched reads of an object (private to the S3 client; s3.h states the reader's contract):
// the object read as consecutive stretches of Options::range_size bytes, up to
// Options::download_streams of them in flight at once, each a PlainStream (plain_stream.h) on a
// connection of its own and buffered whole, so that storage that limits each connection (or lies
// many round trips away) gives several times its bytes. The caller still reads the object in
// order; the first failure of any stretch ends the reader with that error. An empty object (the
// storage refuses the first stretch with 416) is read as a whole.
#pragma once

#include <memory>
#include <string>

#include "platform/libs/errors/errors.h"
#include "platform/libs/s3/object.h"
#include "platform/libs/s3/transport.h"

namespace rc::s3::internal {

// Opens the object (the first stretch's answer has arrived) and starts the next stretches. The
// reader keeps transport alive.
errors::Result<std::unique_ptr<ObjectReader>> OpenStretchedStream(
    std::shared_ptr<Transport> transport, std::string bucket, std::string key);

}  // namespace rc::s3::internal
