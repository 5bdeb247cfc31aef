/*
 * Builds a server context from PEM text in memory: the leaf certificate first, then its chain,
 * then the private key. On failure it frees the context, sets why and returns null; on success the
 * caller owns the context.
 */
#include "testing/faultproxy/server_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace rc::faultproxy {

SSL_CTX* ServerContext(const TlsIdentity& id, std::string& why) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    why = "SSL_CTX_new failed";
    return nullptr;
  }
  BIO* certs = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
  X509* leaf = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
  bool ok = leaf != nullptr && SSL_CTX_use_certificate(ctx, leaf) == 1;
  // The context holds its own reference to the leaf, whereas an added chain certificate becomes
  // the context's and is freed here only on failure.
  X509_free(leaf);
  while (ok) {
    X509* more = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
    if (more == nullptr) break;
    if (SSL_CTX_add_extra_chain_cert(ctx, more) != 1) {
      X509_free(more);
      ok = false;
    }
  }
  BIO_free(certs);
  // Reading past the last certificate leaves an error queued.
  ERR_clear_error();
  BIO* keys = BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keys, nullptr, nullptr, nullptr);
  BIO_free(keys);
  ok = ok && key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!ok) {
    why = "unusable certificate or key";
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace rc::faultproxy
