// The object storage repository: the conversion pipeline's only access to object storage.
//
// Reads a task's source object from the current storage, falling back to the old storage (when
// one is configured) only when the current one answers that the object does not exist; uploads
// and removes objects in the current storage only. Holds no state of its own between calls and
// is safe for concurrent use (the S3 clients are).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/libs/errors/errors.h"
#include "platform/libs/logger/logger.h"
#include "platform/libs/s3/s3.h"

namespace rc::config {
struct Config;
}

namespace rc::repositories {

// Carried (through any wrapping) by a read error when the storage answered that the object (or
// its bucket) does not exist, i.e. with HTTP 404. Text: "file not found"; the read error's text
// is "<storage error text>: file not found".
extern const errors::Error ErrFileNotFound;

class S3Repository {
 public:
  virtual ~S3Repository() = default;

  // Opens object key for reading: from the current storage, or, when it is missing there and
  // an old storage is configured, from the old one. The stream belongs to the caller.
  virtual errors::Result<std::unique_ptr<s3::ObjectReader>> GetObject(const std::string& key) = 0;
  // Removes object key from the current storage's bucket; the client's error unchanged.
  virtual errors::Error RemoveFile(const std::string& key) = 0;
  // Stores size bytes of reader (from its first byte) as object key in the current storage's
  // bucket; the client's error unchanged.
  virtual errors::Error UploadFile(const s3::UploadSource& reader, const std::string& key,
                                   int64_t size) = 0;
};

// cfg (S3_BUCKET_NAME, S3_OLD_BUCKET_NAME) must outlive the repository. s3Client must not be
// null; s3OldClient is null when no old storage is configured.
std::shared_ptr<S3Repository> NewS3Repository(const config::Config& cfg,
                                              std::shared_ptr<s3::Client> s3Client,
                                              std::shared_ptr<s3::Client> s3OldClient,
                                              logger::SugaredLogger logger);

// One storage's step of GetObject: opens the object and reads its information. A storage answer
// with HTTP 404 becomes ErrFileNotFound wrapped with the storage error's text; any other failure
// is returned unchanged.
errors::Result<std::unique_ptr<s3::ObjectReader>> getObject(s3::Client& client,
                                                            const std::string& bucket,
                                                            const std::string& key);

}  // namespace rc::repositories
