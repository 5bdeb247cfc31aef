// How the service's S3 clients move objects: one place for the service and for the transfer
// benchmark (bench/s3_transfer_bench.cpp), so that the benchmark measures what ships.
#pragma once

#include <cstdint>

#include "platform/libs/s3/s3.h"

namespace app {

// Sets the transfer shape and the upload's integrity check of options for transferStreams
// connections per transfer (S3_TRANSFER_STREAMS, 1 to 64); leaves every other field alone.
//
// What the storage server spends on each upload (bench/storage_cost.sh): a converted recording up
// to 128 MiB goes up in one PUT, which it stores as one object, rather than in parts it stores
// apart and then joins, four streams at a time per upload; and over plain HTTP the body's
// integrity rests on a signed Content-MD5, which it checks against the MD5 it computes for the
// entity tag anyway, rather than on a SHA-256 it would compute only for the check.
// Storage far away, or one that holds each connection to a rate: several connections per transfer
// carry several times what one does. Downloads then go in ranged stretches, uploads above one
// part in parts, as many at once as streams are allowed.
inline void SetServiceTransferOptions(s3::Options& options, int32_t transferStreams) {
  options.multipart_threshold = int64_t{128} << 20;
  options.content_md5 = true;
  if (transferStreams > 1) {
    options.download_streams = transferStreams;
    options.multipart_threshold = 0;
    options.parallel_parts = transferStreams;
  }
}

}  // namespace app
