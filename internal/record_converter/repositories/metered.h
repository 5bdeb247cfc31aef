// Object streams that count their bytes into the service's metrics.
#pragma once

#include <memory>

#include "internal/record_converter/metrics/metrics.h"
#include "platform/libs/s3/object.h"

namespace rc::repositories {

// Counts the bytes read as downloaded, and observes the download stage (from `opened`, the
// moment the object was asked for) when the stream is destroyed, read to its end or not.
std::unique_ptr<s3::ObjectReader> MeterDownload(std::unique_ptr<s3::ObjectReader> reader,
                                                metrics::Clock::time_point opened);

// Counts the bytes read from source as uploaded (parts sent again are counted again).
class MeteredSource final : public s3::UploadSource {
 public:
  explicit MeteredSource(const s3::UploadSource& source) : source_(source) {}
  errors::Result<size_t> ReadAt(int64_t offset, std::span<char> buf) const override;

 private:
  const s3::UploadSource& source_;
};

}  // namespace rc::repositories
