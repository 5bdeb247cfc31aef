/*
 * Chooses between the stretched read and the single stream by the transport's download_streams,
 * and hands back a reader only once opening it has succeeded.
 */
#include "platform/libs/s3/object_stream.h"

#include <utility>

#include "platform/libs/s3/internal/plain_stream.h"
#include "platform/libs/s3/internal/stretched_stream.h"

namespace rc::s3::internal {

errors::Result<std::unique_ptr<ObjectReader>> OpenObjectStream(std::shared_ptr<Transport> transport,
                                                               std::string bucket,
                                                               std::string key) {
  if (transport->options().download_streams > 1) {
    return OpenStretchedStream(std::move(transport), std::move(bucket), std::move(key));
  }
  auto stream =
      std::make_unique<PlainStream>(std::move(transport), std::move(bucket), std::move(key));
  // On failure the stream is destroyed on return, which joins its thread before the caller sees
  // the error.
  if (errors::Error err = stream->Open(); !err.ok()) return err;
  return std::unique_ptr<ObjectReader>(std::move(stream));
}

}  // namespace rc::s3::internal
