#include "internal/record_converter/repositories/metered.h"

#include <utility>

namespace rc::repositories {
namespace {

class meteredReader final : public s3::ObjectReader {
 public:
  meteredReader(std::unique_ptr<s3::ObjectReader> reader, metrics::Clock::time_point opened)
      : reader_(std::move(reader)), opened_(opened) {}
  ~meteredReader() override {
    metrics::StageDuration(metrics::Stage::kDownload, metrics::Clock::now() - opened_);
  }
  meteredReader(const meteredReader&) = delete;
  meteredReader& operator=(const meteredReader&) = delete;

  errors::Result<size_t> Read(std::span<char> buf) override {
    auto n = reader_->Read(buf);
    if (n.ok() && *n > 0) metrics::S3Bytes(metrics::Direction::kDownload, *n);
    return n;
  }
  errors::Result<s3::ObjectInfo> Stat() override { return reader_->Stat(); }

 private:
  std::unique_ptr<s3::ObjectReader> reader_;
  metrics::Clock::time_point opened_;
};

}  // namespace

std::unique_ptr<s3::ObjectReader> MeterDownload(std::unique_ptr<s3::ObjectReader> reader,
                                                metrics::Clock::time_point opened) {
  return std::make_unique<meteredReader>(std::move(reader), opened);
}

errors::Result<size_t> MeteredSource::ReadAt(int64_t offset, std::span<char> buf) const {
  auto n = source_.ReadAt(offset, buf);
  if (n.ok() && *n > 0) metrics::S3Bytes(metrics::Direction::kUpload, *n);
  return n;
}

}  // namespace rc::repositories
