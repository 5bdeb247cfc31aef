// The cost of the service's metrics: one scrape (every family, the process figures read from
// /proc) and one recording, alone and while another thread scrapes without pause.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "internal/record_converter/metrics/metrics.h"

namespace {

using Clock = std::chrono::steady_clock;

double NanosPerRecord(int n) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    rc::metrics::GrpcCall("RecordConvertTaskUpdateStatus", 14);
    rc::metrics::S3Bytes(rc::metrics::Direction::kUpload, 4096);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (2.0 * n);
}

}  // namespace

int main() {
  rc::metrics::Init("bench", [] { return int64_t{1}; });
  constexpr int kScrapes = 2000;
  size_t bytes = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kScrapes; ++i) bytes += rc::metrics::Expose().size();
  const double us =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kScrapes;
  std::printf("scrape: %.0f us, %zu bytes\n", us, bytes / kScrapes);

  constexpr int kRecords = 5000000;
  std::printf("record: %.1f ns\n", NanosPerRecord(kRecords));
  std::atomic<bool> stop{false};
  std::thread scraper([&] {
    while (!stop.load()) rc::metrics::Expose();
  });
  std::printf("record while scraping: %.1f ns\n", NanosPerRecord(kRecords));
  stop.store(true);
  scraper.join();
  return 0;
}
