// Test certificates made at run time: a certificate authority and leaf certificates it signs
// (EC P-256 keys, valid from an hour ago for a day). For TLS tests only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/libs/errors/errors.h"

namespace rc::testcerts {

struct KeyPairPEM {
  std::string Cert;
  std::string Key;
};

class Authority {
 public:
  static errors::Result<Authority> New(const std::string& commonName);

  const std::string& CertPEM() const { return self_.Cert; }
  // A leaf certificate for commonName whose subject alternative names are names: entries that
  // parse as IP addresses become IP names, the rest DNS names.
  errors::Result<KeyPairPEM> Issue(const std::string& commonName,
                                   const std::vector<std::string>& names) const;

 private:
  KeyPairPEM self_;
};

// Writes content to path (replacing it).
errors::Error WriteFile(const std::string& path, const std::string& content);

// A fresh private directory under the system's temporary directory.
errors::Result<std::string> MakeTempDir(const std::string& prefix);

}  // namespace rc::testcerts
