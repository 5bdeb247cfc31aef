// Moves one object between a local file and the S3 server with the service's S3 client and
// prints the time it took. Driven by bench/s3_transfer.sh, which measures its peak memory.
//
//   s3_transfer_bench put  BUCKET KEY FILE
//   s3_transfer_bench get  BUCKET KEY FILE [READ_SIZE]   (READ_SIZE: bytes per Read, default 65536)
//   s3_transfer_bench mb   BUCKET
//   s3_transfer_bench rb   BUCKET
//   s3_transfer_bench rm   BUCKET KEY
// The server comes from RC_TEST_S3_ENDPOINT, RC_TEST_S3_ACCESS_KEY and RC_TEST_S3_SECRET_KEY.
// The client runs with the service's transfer options (internal/app/s3_upload_options.h: one PUT
// up to 128 MiB, and over plain HTTP the upload check S3_UPLOAD_CHECK=auto picks on this machine,
// named on stderr); for experiments RC_BENCH_TRANSFER_STREAMS, RC_BENCH_PART_MIB,
// RC_BENCH_PARALLEL_PARTS, RC_BENCH_MULTIPART_MIB (0: the part size) and RC_BENCH_UPLOAD_CHECK
// (a value of S3_UPLOAD_CHECK: auto, chunked-sha256, content-md5, sha256) change them.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/s3_upload_options.h"
#include "platform/libs/s3/s3.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "s3_transfer_bench: %s\n", what.c_str());
  return 1;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Fail("usage: put|get|mb|rb|rm BUCKET [KEY FILE [READ_SIZE]]");
  const std::string cmd = argv[1];
  const std::string bucket = argv[2];
  const char* endpoint = std::getenv("RC_TEST_S3_ENDPOINT");
  const char* access = std::getenv("RC_TEST_S3_ACCESS_KEY");
  const char* secret = std::getenv("RC_TEST_S3_SECRET_KEY");
  if (!endpoint || !access || !secret)
    return Fail("RC_TEST_S3_* not set: eval \"$(testing/rgw/rgw.sh start)\"");
  rc::s3::Options options;
  options.endpoint = endpoint;
  options.access_key = access;
  options.secret_key = secret;
  // RC_BENCH_TLS=1: the same gateway over HTTPS (rgw.sh's second endpoint and its certificate).
  if (const char* tls = std::getenv("RC_BENCH_TLS");
      tls != nullptr && std::string_view(tls) == "1") {
    const char* tls_endpoint = std::getenv("RC_TEST_S3_TLS_ENDPOINT");
    const char* ca_file = std::getenv("RC_TEST_S3_CA_FILE");
    if (!tls_endpoint || !ca_file)
      return Fail("RC_BENCH_TLS=1 needs RC_TEST_S3_TLS_ENDPOINT and RC_TEST_S3_CA_FILE");
    options.endpoint = tls_endpoint;
    options.use_ssl = true;
    options.ca_file = ca_file;
  }
  // What the service sends: its transfer shape and upload integrity check for
  // RC_BENCH_TRANSFER_STREAMS connections per transfer (S3_TRANSFER_STREAMS; default 1).
  int32_t streams = 1;
  if (const char* v = std::getenv("RC_BENCH_TRANSFER_STREAMS")) streams = std::stoi(v);
  const char* check_setting = std::getenv("RC_BENCH_UPLOAD_CHECK");
  auto check = rc::app::ChooseUploadCheck(check_setting != nullptr ? check_setting : "auto");
  if (!check.ok()) return Fail(check.error().text());
  if (cmd == "put")
    std::fprintf(stderr, "upload check %s (%s)\n", check->name.c_str(), check->why.c_str());
  rc::app::SetServiceTransferOptions(options, streams, check->check);
  // Changes from it, for experiments.
  if (const char* v = std::getenv("RC_BENCH_PART_MIB"))
    options.part_size = std::strtoll(v, nullptr, 10) << 20;
  if (const char* v = std::getenv("RC_BENCH_PARALLEL_PARTS")) options.parallel_parts = std::stoi(v);
  if (const char* v = std::getenv("RC_BENCH_MULTIPART_MIB"))
    options.multipart_threshold = std::strtoll(v, nullptr, 10) << 20;
  auto client = rc::s3::Client::New(options);
  if (!client.ok()) return Fail(client.error().text());

  if (cmd == "mb" || cmd == "rb") {
    rc::errors::Error err =
        cmd == "mb" ? (*client)->MakeBucket(bucket) : (*client)->RemoveBucket(bucket);
    if (!err.ok()) return Fail(err.text());
    return 0;
  }
  if (argc < 4) return Fail("missing KEY");
  const std::string key = argv[3];
  if (cmd == "rm") {
    if (rc::errors::Error err = (*client)->RemoveObject(bucket, key); !err.ok())
      return Fail(err.text());
    return 0;
  }
  if (argc < 5) return Fail("missing FILE");
  const std::string path = argv[4];
  auto start = std::chrono::steady_clock::now();
  int64_t bytes = 0;

  if (cmd == "put") {
    auto source = rc::s3::FileSource::Open(path);
    if (!source.ok()) return Fail(source.error().text());
    auto size = (*source)->Size();
    if (!size.ok()) return Fail(size.error().text());
    auto info = (*client)->PutObject(bucket, key, **source, *size);
    if (!info.ok()) return Fail(info.error().text());
    bytes = *size;
  } else if (cmd == "get") {
    size_t read_size = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 65536;
    if (read_size == 0) return Fail("READ_SIZE must be positive");
    auto reader = (*client)->GetObject(bucket, key);
    if (!reader.ok()) return Fail(reader.error().text());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
    std::vector<char> buf(read_size);
    for (;;) {
      auto n = (*reader)->Read(buf);
      if (!n.ok()) {
        ::close(fd);
        return Fail(n.error().text());
      }
      if (*n == 0) break;
      for (size_t off = 0; off < *n;) {
        ssize_t w = ::write(fd, buf.data() + off, *n - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          ::close(fd);
          return Fail("write " + path + ": " + std::strerror(errno));
        }
        off += static_cast<size_t>(w);
      }
      bytes += static_cast<int64_t>(*n);
    }
    if (::close(fd) != 0) return Fail("close " + path + ": " + std::strerror(errno));
  } else {
    return Fail("unknown command " + cmd);
  }
  double secs = Seconds(start);
  std::printf("bytes=%lld seconds=%.3f MB_per_s=%.1f\n", static_cast<long long>(bytes), secs,
              static_cast<double>(bytes) / secs / 1e6);
  return 0;
}
