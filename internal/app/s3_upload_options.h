// How the service's S3 clients move objects: one place for the service and for the transfer
// benchmark (bench/s3_transfer_bench.cpp), so that the benchmark measures what ships.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/libs/cpu/features.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/s3/s3.h"

namespace rc::app {

struct UploadCheckChoice {
  s3::UploadCheck check = s3::UploadCheck::kContentMd5;
  std::string name;  // as S3_UPLOAD_CHECK names it
  std::string why;   // for the start-up log
};

// The upload check for S3_UPLOAD_CHECK's value: "chunked-sha256", "content-md5" or "sha256" as
// named, "auto" by the CPU (docs/design/storage.md has the figures): with SHA-256 in hardware
// (about 1.9 GB/s, against 0.8 GB/s for MD5) aws-chunked, each chunk signed by its SHA-256 as it
// is sent, the body read once; without (software SHA-256 is slower than MD5) a signed
// Content-MD5, which the storage checks with the MD5 it computes for the entity tag anyway.
// Errors: "S3_UPLOAD_CHECK must be auto, chunked-sha256, content-md5 or sha256: <value>".
inline errors::Result<UploadCheckChoice> ChooseUploadCheck(std::string_view setting) {
  if (setting == "chunked-sha256") {
    return UploadCheckChoice{s3::UploadCheck::kChunkedSha256, "chunked-sha256", "as set"};
  }
  if (setting == "content-md5") {
    return UploadCheckChoice{s3::UploadCheck::kContentMd5, "content-md5", "as set"};
  }
  if (setting == "sha256") return UploadCheckChoice{s3::UploadCheck::kSha256, "sha256", "as set"};
  if (setting == "auto") {
    if (cpu::HasSha256Instructions()) {
      return UploadCheckChoice{s3::UploadCheck::kChunkedSha256, "chunked-sha256",
                               "auto: the CPU has SHA-256 instructions"};
    }
    return UploadCheckChoice{s3::UploadCheck::kContentMd5, "content-md5",
                             "auto: the CPU has no SHA-256 instructions"};
  }
  return errors::Error::New(
      "S3_UPLOAD_CHECK must be auto, chunked-sha256, content-md5 or sha256: " +
      std::string(setting));
}

// Sets the transfer shape and the upload's integrity check of options for transferStreams
// connections per transfer (S3_TRANSFER_STREAMS, 1 to 64); leaves every other field alone.
//
// What the storage server spends on each upload (bench/storage_cost.sh): a converted recording up
// to 128 MiB goes up in one PUT, which it stores as one object, rather than in parts it stores
// apart and then joins, four streams at a time per upload. Over plain HTTP the body's integrity
// rests on check (ChooseUploadCheck). Storage far away, or one that holds each connection to a
// rate: several connections per transfer carry several times what one does. Downloads then go in
// ranged stretches, uploads above one part in parts, as many at once as streams are allowed.
inline void SetServiceTransferOptions(s3::Options& options, int32_t transferStreams,
                                      s3::UploadCheck check) {
  options.multipart_threshold = int64_t{128} << 20;
  options.upload_check = check;
  if (transferStreams > 1) {
    options.download_streams = transferStreams;
    options.multipart_threshold = 0;
    options.parallel_parts = transferStreams;
  }
}

}  // namespace rc::app
