#include "internal/record_converter/repositories/s3.h"

#include <utility>

#include "config/config.h"
#include "internal/record_converter/repositories/metered.h"

namespace rc::repositories {

const errors::Error ErrFileNotFound = errors::Error::New("file not found");

namespace {

class s3Repository final : public S3Repository {
 public:
  s3Repository(const config::Config& cfg, std::shared_ptr<s3::Client> s3Client,
               std::shared_ptr<s3::Client> s3OldClient, logger::SugaredLogger logger)
      : config_(cfg),
        s3Client_(std::move(s3Client)),
        s3OldClient_(std::move(s3OldClient)),
        logger_(std::move(logger)) {}

  errors::Result<std::unique_ptr<s3::ObjectReader>> GetObject(const std::string& key) override {
    const auto asked = metrics::Clock::now();
    auto opened = open(key);
    if (!opened.ok()) return opened;
    return MeterDownload(std::move(*opened), asked);
  }

  errors::Error RemoveFile(const std::string& key) override {
    return s3Client_->RemoveObject(config_.S3.BucketName, key);
  }

  errors::Error UploadFile(const s3::UploadSource& reader, const std::string& key,
                           int64_t size) override {
    logger_.Infof("Try to upload file {} in S3", key);
    metrics::UploadAttempt();
    MeteredSource metered(reader);
    auto info = s3Client_->PutObject(config_.S3.BucketName, key, metered, size);
    if (!info.ok()) return info.error();
    logger_.Infof("File {} uploaded in S3. Info: {}", key, info->String());
    return errors::Error();
  }

 private:
  errors::Result<std::unique_ptr<s3::ObjectReader>> open(const std::string& key) {
    logger_.Infof("Get file from S3 by filepath: {}", key);
    auto current = getObject(*s3Client_, config_.S3.BucketName, key);
    if (current.ok()) return current;
    if (!errors::Is(current.error(), ErrFileNotFound) || s3OldClient_ == nullptr) return current;
    logger_.Warnf("failed to get object in current s3 storage, trying old: filePath={}", key);
    return getObject(*s3OldClient_, config_.S3Old.BucketName, key);
  }

  const config::Config& config_;
  const std::shared_ptr<s3::Client> s3Client_;
  const std::shared_ptr<s3::Client> s3OldClient_;
  const logger::SugaredLogger logger_;
};

// "<storage error text>: file not found", ErrFileNotFound retrievable.
errors::Error NotFound(const errors::Error& storage_error) {
  return errors::Wrap(ErrFileNotFound, storage_error.text());
}

}  // namespace

std::shared_ptr<S3Repository> NewS3Repository(const config::Config& cfg,
                                              std::shared_ptr<s3::Client> s3Client,
                                              std::shared_ptr<s3::Client> s3OldClient,
                                              logger::SugaredLogger logger) {
  return std::make_shared<s3Repository>(cfg, std::move(s3Client), std::move(s3OldClient),
                                        std::move(logger));
}

errors::Result<std::unique_ptr<s3::ObjectReader>> getObject(s3::Client& client,
                                                            const std::string& bucket,
                                                            const std::string& key) {
  // The client answers a missing object already when opening it (it waits for the storage's
  // answer), so the not-found rule applies to the opening as well as to the information.
  auto reader = client.GetObject(bucket, key);
  if (!reader.ok()) {
    if (s3::IsNotFound(reader.error())) return NotFound(reader.error());
    return reader.error();
  }
  auto info = (*reader)->Stat();
  if (!info.ok()) {
    reader->reset();  // released before the error goes up
    if (s3::IsNotFound(info.error())) return NotFound(info.error());
    return info.error();
  }
  return reader;
}

}  // namespace rc::repositories
