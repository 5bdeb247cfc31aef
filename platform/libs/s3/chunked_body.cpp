#include "platform/libs/s3/internal/chunked_body.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/libs/text/hex.h"

namespace rc::s3::internal {
namespace {

constexpr std::string_view kSignatureField = ";chunk-signature=";
constexpr size_t kSignatureHex = 64;
constexpr std::string_view kCrlf = "\r\n";

size_t HexDigits(uint64_t n) {
  size_t d = 1;
  while (n >= 16) {
    n /= 16;
    ++d;
  }
  return d;
}

// Header plus data plus CRLF of a chunk of n bytes.
int64_t FrameLength(uint64_t n) {
  return static_cast<int64_t>(HexDigits(n) + kSignatureField.size() + kSignatureHex +
                              2 * kCrlf.size() + n);
}

std::string Hex(uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(HexDigits(n), '0');
  for (size_t i = out.size(); i-- > 0; n /= 16) out[i] = kDigits[n % 16];
  return out;
}

}  // namespace

ChunkedBody::ChunkedBody(const UploadSource& source, int64_t offset, int64_t length, Signature seed,
                         size_t chunk_size)
    : source_(source),
      offset_(offset),
      length_(length),
      seed_(std::move(seed)),
      chunk_size_(std::max<size_t>(chunk_size, 1)),
      previous_(seed_.signature) {}

int64_t ChunkedBody::EncodedLength(int64_t length, size_t chunk_size) {
  const auto size = static_cast<int64_t>(std::max<size_t>(chunk_size, 1));
  const int64_t full = length / size;
  const int64_t rest = length % size;
  int64_t total = full * FrameLength(static_cast<uint64_t>(size)) + FrameLength(0);
  if (rest > 0) total += FrameLength(static_cast<uint64_t>(rest));
  return total;
}

void ChunkedBody::Rewind() {
  previous_ = seed_.signature;
  taken_ = 0;
  pending_.clear();
  pending_pos_ = 0;
  held_len_ = 0;
  held_pos_ = 0;
  held_crlf_ = false;
  last_framed_ = false;
}

errors::Error ChunkedBody::ReadData(char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    auto got = source_.ReadAt(offset_ + taken_, std::span<char>(out + done, n - done));
    if (!got.ok()) return got.error();
    if (*got == 0) {
      return errors::Error::New("upload source ended after " + std::to_string(offset_ + taken_) +
                                " of " + std::to_string(offset_ + length_) + " bytes");
    }
    done += *got;
    taken_ += static_cast<int64_t>(*got);
  }
  return errors::Error();
}

std::string ChunkedBody::Header(const char* data, size_t n) {
  previous_ = ChunkSignature(seed_, previous_, Sha256Hex(std::string_view(data, n)));
  std::string line = Hex(n);
  line.append(kSignatureField).append(previous_).append(kCrlf);
  return line;
}

errors::Result<size_t> ChunkedBody::Read(std::span<char> buf) {
  size_t out = 0;
  while (out < buf.size()) {
    if (pending_pos_ < pending_.size()) {
      const size_t n = std::min(buf.size() - out, pending_.size() - pending_pos_);
      std::memcpy(buf.data() + out, pending_.data() + pending_pos_, n);
      pending_pos_ += n;
      out += n;
      continue;
    }
    if (held_pos_ < held_len_) {
      const size_t n = std::min(buf.size() - out, held_len_ - held_pos_);
      std::memcpy(buf.data() + out, held_.data() + held_pos_, n);
      held_pos_ += n;
      out += n;
      continue;
    }
    if (held_crlf_) {
      held_crlf_ = false;
      pending_.assign(kCrlf);
      pending_pos_ = 0;
      continue;
    }
    if (last_framed_) break;
    const auto n =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk_size_), length_ - taken_));
    if (n == 0) {
      pending_ = Header(nullptr, 0);
      pending_.append(kCrlf);
      pending_pos_ = 0;
      last_framed_ = true;
      continue;
    }
    const auto frame = static_cast<size_t>(FrameLength(n));
    if (buf.size() - out >= frame) {
      // The whole chunk fits: its data goes straight into the caller's buffer, behind the room
      // its header takes (the header's length depends on the size only).
      const size_t header = frame - n - kCrlf.size();
      char* data = buf.data() + out + header;
      if (errors::Error err = ReadData(data, n); !err.ok()) return err;
      const std::string line = Header(data, n);
      std::memcpy(buf.data() + out, line.data(), header);
      std::memcpy(data + n, kCrlf.data(), kCrlf.size());
      out += frame;
      continue;
    }
    // Too little room: the chunk is held and goes out over several reads.
    if (held_.size() < n) held_.resize(chunk_size_);
    if (errors::Error err = ReadData(held_.data(), n); !err.ok()) return err;
    pending_ = Header(held_.data(), n);
    pending_pos_ = 0;
    held_len_ = n;
    held_pos_ = 0;
    held_crlf_ = true;
  }
  return out;
}

}  // namespace rc::s3::internal
