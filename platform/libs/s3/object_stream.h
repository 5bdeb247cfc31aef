// Reading an object as a stream (internal): the transfer runs on a thread of its own and fills
// a bounded buffer that ObjectReader::Read drains. See s3.h for the contract; the plain read (one
// stream) is internal/plain_stream.h, the stretched read internal/stretched_stream.h.
#pragma once

#include <memory>
#include <string>

#include "platform/libs/errors/errors.h"
#include "platform/libs/s3/object.h"
#include "platform/libs/s3/transport.h"

namespace rc::s3::internal {

// Bytes held ahead of the reader at most.
inline constexpr size_t kStreamBufferSize = size_t{256} * 1024;

// Opens the object and waits for the storage's answer. The reader keeps transport alive.
errors::Result<std::unique_ptr<ObjectReader>> OpenObjectStream(std::shared_ptr<Transport> transport,
                                                               std::string bucket, std::string key);

}  // namespace rc::s3::internal
