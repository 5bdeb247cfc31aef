// AES-256-OFB file-to-file throughput of the service's encrypter (crypto::EncryptFile over an
// aes::Encrypter in mode "ofb"), with the process's peak resident memory.
//
// Usage: aes_ofb_file_bench INPUT OUTPUT [RUNS]
// Prints one line per run and a summary line (rates in 1000s of bytes per second, as `openssl
// speed` counts them):
//   best_kB_per_s=<by wall-clock time> best_cpu_kB_per_s=<by CPU time, user + system, all threads>
//   best_path_kB_per_s=<by the CPU time of the busier thread> peak_rss_kib=<KiB>
// The last rate is what an otherwise idle machine with a core per thread would reach: this thread
// reads, XORs and writes while a helper thread computes the key stream.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/pkg/crypto/aes/encrypter.h"
#include "tools/pkg/crypto/file.h"

namespace {

double CpuSeconds(int who = RUSAGE_SELF) {
  struct rusage ru {};
  getrusage(who, &ru);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT [RUNS]\n", argv[0]);
    return 2;
  }
  std::string in = argv[1], out = argv[2];
  int runs = argc > 3 ? std::stoi(argv[3]) : 3;
  struct stat st {};
  if (stat(in.c_str(), &st) != 0) {
    std::perror(in.c_str());
    return 1;
  }
  auto enc = rc::aes::NewEncrypter("ofb");  // fresh random 32-byte key: AES-256
  if (!enc) {
    std::fprintf(stderr, "%s\n", enc.error().text().c_str());
    return 1;
  }
  double best = 0, best_cpu = 0, best_path = 0;
  for (int i = 0; i < runs; ++i) {
    double cpu_start = CpuSeconds();
    double main_start = CpuSeconds(RUSAGE_THREAD);
    auto start = std::chrono::steady_clock::now();
    if (auto err = rc::crypto::EncryptFile(*enc, in, out); !err.ok()) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = CpuSeconds() - cpu_start;
    double main_cpu = CpuSeconds(RUSAGE_THREAD) - main_start;
    double path = std::max(main_cpu, cpu - main_cpu);
    double path_kbps = static_cast<double>(st.st_size) / path / 1000.0;
    double kbps = static_cast<double>(st.st_size) / secs / 1000.0;
    double cpu_kbps = static_cast<double>(st.st_size) / cpu / 1000.0;
    std::printf(
        "run %d: %lld bytes in %.3f s wall (%.0fk bytes/s), %.3f s CPU (%.0fk bytes/s), "
        "I/O thread %.3f s, key stream thread %.3f s (%.0fk bytes/s)\n",
        i + 1, static_cast<long long>(st.st_size), secs, kbps, cpu, cpu_kbps, main_cpu,
        cpu - main_cpu, path_kbps);
    if (kbps > best) best = kbps;
    if (cpu_kbps > best_cpu) best_cpu = cpu_kbps;
    if (path_kbps > best_path) best_path = path_kbps;
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "best_kB_per_s=%.0f best_cpu_kB_per_s=%.0f best_path_kB_per_s=%.0f peak_rss_kib=%ld\n", best,
      best_cpu, best_path, ru.ru_maxrss);
  return 0;
}
