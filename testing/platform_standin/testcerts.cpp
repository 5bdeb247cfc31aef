#include "testing/platform_standin/testcerts.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>

namespace rc::testcerts {
namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

errors::Error SslError(const std::string& what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return errors::Error::New(what + ": " + buf);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

errors::Result<std::string> CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return SslError("encode certificate");
  return BioText(bio.get());
}

errors::Result<std::string> KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SslError("encode key");
  }
  return BioText(bio.get());
}

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool IsIp(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Builds a certificate for key, signed by signerKey (self-signed when signerCert is null).
errors::Result<X509Ptr> MakeCert(EVP_PKEY* key, const std::string& cn, X509* signerCert,
                                 EVP_PKEY* signerKey, bool isCA,
                                 const std::vector<std::string>& names) {
  X509Ptr cert(X509_new());
  if (!cert) return SslError("new certificate");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* issuer = signerCert != nullptr ? signerCert : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));

  bool ok = true;
  if (isCA) {
    ok = ok && AddExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExt(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && AddExt(cert.get(), issuer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && AddExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok &&
         AddExt(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok = ok && AddExt(cert.get(), issuer, NID_ext_key_usage, "serverAuth,clientAuth");
    if (!names.empty()) {
      std::string san;
      for (const auto& n : names) {
        if (!san.empty()) san += ",";
        san += (IsIp(n) ? "IP:" : "DNS:") + n;
      }
      ok = ok && AddExt(cert.get(), issuer, NID_subject_alt_name, san);
    }
  }
  if (!ok) return SslError("add extension");
  if (X509_sign(cert.get(), signerKey, EVP_sha256()) == 0) return SslError("sign certificate");
  return cert;
}

errors::Result<PKeyPtr> NewKey() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return SslError("generate key");
  return key;
}

errors::Result<PKeyPtr> ReadKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return SslError("read key");
  return key;
}

errors::Result<X509Ptr> ReadCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return SslError("read certificate");
  return cert;
}

}  // namespace

errors::Result<Authority> Authority::New(const std::string& commonName) {
  auto key = NewKey();
  if (!key.ok()) return key.error();
  auto cert = MakeCert(key->get(), commonName, nullptr, key->get(), true, {});
  if (!cert.ok()) return cert.error();
  Authority ca;
  auto c = CertPem(cert->get());
  if (!c.ok()) return c.error();
  auto k = KeyPem(key->get());
  if (!k.ok()) return k.error();
  ca.self_ = KeyPairPEM{*c, *k};
  return ca;
}

errors::Result<KeyPairPEM> Authority::Issue(const std::string& commonName,
                                            const std::vector<std::string>& names) const {
  auto caKey = ReadKey(self_.Key);
  if (!caKey.ok()) return caKey.error();
  auto caCert = ReadCert(self_.Cert);
  if (!caCert.ok()) return caCert.error();
  auto key = NewKey();
  if (!key.ok()) return key.error();
  auto cert = MakeCert(key->get(), commonName, caCert->get(), caKey->get(), false, names);
  if (!cert.ok()) return cert.error();
  auto c = CertPem(cert->get());
  if (!c.ok()) return c.error();
  auto k = KeyPem(key->get());
  if (!k.ok()) return k.error();
  return KeyPairPEM{*c, *k};
}

errors::Error WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) return errors::Error::New("write " + path + " failed");
  return {};
}

errors::Result<std::string> MakeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return errors::Error::New("mkdtemp " + tmpl + " failed");
  return tmpl;
}

}  // namespace rc::testcerts
