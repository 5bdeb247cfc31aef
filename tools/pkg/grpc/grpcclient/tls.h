// Transport credentials of a gRPC connection.
#pragma once

#include <grpcpp/security/credentials.h>

#include <memory>
#include <string>

#include "platform/libs/errors/errors.h"

namespace rc::grpcclient {

// TLS settings of a connection. With UseTLS the connection is mutual TLS: the client presents
// CertFile/KeyFile and trusts only the certificates of CACertFile (never the system's roots).
struct TLSConfig {
  bool UseTLS = false;
  std::string CertFile;    // PEM client certificate (and optional chain)
  std::string KeyFile;     // PEM private key of CertFile
  std::string CACertFile;  // PEM file of the CA certificates that may sign the server's certificate
  // The server's certificate chain and its name are not checked at all.
  bool InsecureSkipVerify = false;
};

// Plain-text credentials when tls is null or UseTLS is false (no file is read); otherwise TLS
// credentials as described at TLSConfig. Errors: "load cert and key file: <cause>",
// "read CA cert: <cause>", "add CA's cert" (no usable certificate in CACertFile).
// Each file is read up to 16 MiB ("read <path>: file larger than 16777216 bytes").
// Internal to this library; declared here for its tests.
errors::Result<std::shared_ptr<grpc::ChannelCredentials>> makeTLSCredentials(const TLSConfig* tls);

}  // namespace rc::grpcclient
