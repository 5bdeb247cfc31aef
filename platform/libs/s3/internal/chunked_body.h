// The body of an aws-chunked upload (private to the S3 client's transport): the bytes of an
// upload source framed as chunks that are each signed while they are sent
// (STREAMING-AWS4-HMAC-SHA256-PAYLOAD), so that the body is read once, hashed as it goes, and the
// storage refuses any chunk that differs from what was signed.
//
// Framing: every chunk but the last holds chunk_size bytes, the last the rest, then the empty
// chunk; each is "<hex size>;chunk-signature=<64 hex>\r\n<data>\r\n", its signature chained to
// the one before it (the request's own for the first, sigv4.h's ChunkSignature). The encoded
// length is known before the first byte (Content-Length), x-amz-decoded-content-length is the
// source's length. Memory: at most one chunk is held, and only when the caller's buffer is too
// small for a whole chunk with its framing; otherwise the data is read straight into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/libs/errors/errors.h"
#include "platform/libs/s3/object.h"
#include "platform/libs/s3/sigv4.h"

namespace rc::s3::internal {

class ChunkedBody {
 public:
  static constexpr size_t kChunkSize = size_t{256} << 10;

  // length bytes of source from offset, chunks signed on from seed (the request's signature).
  // source must outlive the body. chunk_size >= 1.
  ChunkedBody(const UploadSource& source, int64_t offset, int64_t length, Signature seed,
              size_t chunk_size = kChunkSize);

  // The bytes on the wire for length bytes of data in chunks of chunk_size.
  static int64_t EncodedLength(int64_t length, size_t chunk_size = kChunkSize);

  // The next bytes of the encoded body, at most buf.size(); 0 once it is all out. A source that
  // fails or ends early is an error ("upload source ended after N of M bytes").
  errors::Result<size_t> Read(std::span<char> buf);

  // From the start again (a resend of the same request, signed the same way).
  void Rewind();

 private:
  // Reads n bytes of the source at the current position into out.
  errors::Error ReadData(char* out, size_t n);
  // The framing line of a chunk of data (n bytes, n = 0 for the last), signing it.
  std::string Header(const char* data, size_t n);

  const UploadSource& source_;
  const int64_t offset_;
  const int64_t length_;
  const Signature seed_;
  const size_t chunk_size_;

  std::string previous_;  // the last chunk's signature
  int64_t taken_ = 0;     // data bytes read from the source so far
  std::string pending_;   // framing still to go out, from pending_pos_
  size_t pending_pos_ = 0;
  std::vector<char> held_;  // a chunk's data still to go out (small buffers only)
  size_t held_len_ = 0;
  size_t held_pos_ = 0;
  bool held_crlf_ = false;    // "\r\n" follows the held data
  bool last_framed_ = false;  // the empty chunk is in pending_ (or out)
};

}  // namespace rc::s3::internal
