// Writing an object (internal): one PUT up to the part size, a multipart upload with parallel
// parts above it, aborted on failure (in the background). See s3.h for the contract.
#pragma once

#include <cstdint>
#include <string>

#include "platform/libs/errors/errors.h"
#include "platform/libs/s3/aborter.h"
#include "platform/libs/s3/object.h"
#include "platform/libs/s3/transport.h"

namespace rc::s3::internal {

// The part size used for an object of size bytes: the configured one, raised so that no more
// than 10000 parts are needed.
int64_t PartSizeFor(int64_t size, int64_t configured);

// A failed multipart upload is handed to aborter, and its error returned at once.
errors::Result<UploadInfo> Upload(Transport& transport, Aborter& aborter, const std::string& bucket,
                                  const std::string& key, const UploadSource& source, int64_t size);

}  // namespace rc::s3::internal
