#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/libs/s3/sigv4.h"
#include "platform/libs/s3/transport.h"
#include "platform/libs/text/hex.h"

namespace rc::s3::internal {
namespace {

constexpr size_t kHashChunk = size_t{256} * 1024;

// The digest of the source body's bytes under md.
errors::Result<std::string> SourceDigest(const Request& request, const EVP_MD* md) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return errors::Error::New(std::string(EVP_MD_get0_name(md)) + " unavailable");
  }
  std::vector<char> buf(static_cast<size_t>(
      std::min<int64_t>(kHashChunk, std::max<int64_t>(request.source_length, 1))));
  int64_t done = 0;
  while (done < request.source_length) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(buf.size()), request.source_length - done));
    auto got =
        request.source->ReadAt(request.source_offset + done, std::span<char>(buf.data(), want));
    if (!got.ok()) return got.error();
    if (*got == 0) {
      return errors::Error::New(
          "upload source ended after " + std::to_string(request.source_offset + done) + " of " +
          std::to_string(request.source_offset + request.source_length) + " bytes");
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), *got);
    done += static_cast<int64_t>(*got);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

errors::Result<Transport::BodyDigest> Transport::Digest(const Request& request) const {
  if (request.source == nullptr) {
    if (request.body.empty()) return BodyDigest{std::string(kEmptyPayloadHash), {}};
    return BodyDigest{Sha256Hex(request.body), {}};
  }
  if (options_.use_ssl) return BodyDigest{std::string(kUnsignedPayload), {}};
  if (options_.upload_check == UploadCheck::kChunkedSha256) {
    // An empty body has nothing to frame (and RGW 16 refuses the lone empty chunk): it is signed
    // by its hash, known without reading.
    if (request.source_length == 0) return BodyDigest{std::string(kEmptyPayloadHash), {}};
    return BodyDigest{std::string(kStreamingPayload), {}};
  }
  if (options_.upload_check == UploadCheck::kContentMd5) {
    auto md5 = SourceDigest(request, EVP_md5());
    if (!md5.ok()) return md5.error();
    return BodyDigest{std::string(kUnsignedPayload), Base64(*md5)};
  }
  auto sha = SourceDigest(request, EVP_sha256());
  if (!sha.ok()) return sha.error();
  return BodyDigest{text::HexEncode(*sha), {}};
}

}  // namespace rc::s3::internal
