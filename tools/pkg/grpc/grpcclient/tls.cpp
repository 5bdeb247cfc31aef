#include "tools/pkg/grpc/grpcclient/tls.h"

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

#include "platform/libs/posix/file.h"

namespace rc::grpcclient {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// PEM files of a few certificates are kilobytes; the cap keeps a wrong path (a log, a device) from
// filling the memory.
constexpr size_t kMaxPEMBytes = 16 << 20;

// Never prompts for a pass phrase: an encrypted key is simply unusable here.
int NoPassword(char*, int, int, void*) { return -1; }

// Every PEM block of type CERTIFICATE without headers that parses as X.509, in file order.
// Other blocks and unparseable certificates are skipped.
std::vector<X509Ptr> ParseCertificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return certs;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr) certs.emplace_back(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the loop always ends on "no start line"
  return certs;
}

std::string ToPem(const std::vector<X509Ptr>& certs) {
  std::string out;
  for (const auto& cert : certs) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) continue;
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    out.append(data, static_cast<size_t>(n));
  }
  return out;
}

struct KeyPair {
  std::string cert_chain_pem;
  std::string private_key_pem;
};

// Like Go's tls.LoadX509KeyPair: the certificate file's certificates form the chain (leaf first),
// the first private key of the key file must belong to the leaf.
errors::Result<KeyPair> LoadKeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPEM = posix::ReadFile(certFile, kMaxPEMBytes);
  if (!certPEM.ok()) return certPEM.error();
  auto keyPEM = posix::ReadFile(keyFile, kMaxPEMBytes);
  if (!keyPEM.ok()) return keyPEM.error();

  auto chain = ParseCertificates(*certPEM);
  if (chain.empty()) {
    return errors::Error::New("tls: failed to find any PEM data in certificate input");
  }
  BioPtr keyBio(BIO_new_mem_buf(keyPEM->data(), static_cast<int>(keyPEM->size())));
  PKeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassword, nullptr)
                     : nullptr);
  ERR_clear_error();
  if (!key) return errors::Error::New("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return errors::Error::New("tls: private key does not match public key");
  }

  KeyPair pair;
  pair.cert_chain_pem = ToPem(chain);
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out ||
      PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return errors::Error::New("tls: failed to encode private key");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  pair.private_key_pem.assign(data, static_cast<size_t>(n));
  return pair;
}

}  // namespace

errors::Result<std::shared_ptr<grpc::ChannelCredentials>> makeTLSCredentials(const TLSConfig* tls) {
  if (tls == nullptr || !tls->UseTLS) return grpc::InsecureChannelCredentials();

  auto pair = LoadKeyPair(tls->CertFile, tls->KeyFile);
  if (!pair.ok()) return errors::Wrap(pair.error(), "load cert and key file");

  auto caPEM = posix::ReadFile(tls->CACertFile, kMaxPEMBytes);
  if (!caPEM.ok()) return errors::Wrap(caPEM.error(), "read CA cert");
  auto roots = ParseCertificates(*caPEM);
  if (roots.empty()) return errors::Error::New("add CA's cert");
  std::string rootsPEM = ToPem(roots);

  if (!tls->InsecureSkipVerify) {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = rootsPEM;
    opts.pem_private_key = pair->private_key_pem;
    opts.pem_cert_chain = pair->cert_chain_pem;
    auto creds = grpc::SslCredentials(opts);
    if (!creds) return errors::Error::New("tls: credentials rejected");
    return creds;
  }

  // Neither the chain nor the host name is checked: no verification of server certificates, a
  // verifier that accepts everything, and no check of the call host against the certificate.
  using namespace grpc::experimental;
  auto provider = std::make_shared<StaticDataCertificateProvider>(
      rootsPEM, std::vector<IdentityKeyCertPair>{{pair->private_key_pem, pair->cert_chain_pem}});
  TlsChannelCredentialsOptions opts;
  opts.set_certificate_provider(provider);
  opts.watch_identity_key_cert_pairs();
  opts.watch_root_certs();
  opts.set_verify_server_certs(false);
  opts.set_certificate_verifier(std::make_shared<NoOpCertificateVerifier>());
  opts.set_check_call_host(false);
  auto creds = TlsCredentials(opts);
  if (!creds) return errors::Error::New("tls: credentials rejected");
  return creds;
}

}  // namespace rc::grpcclient
