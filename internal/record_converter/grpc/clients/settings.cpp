#include "internal/record_converter/grpc/clients/settings.h"

namespace rc::clients {

grpcclient::ConnectionConfig ConnectionConfig(const config::GRPCService& service) {
  auto tls = std::make_shared<grpcclient::TLSConfig>();
  tls->UseTLS = service.UseTLS;
  tls->CertFile = service.ClientCert;
  tls->KeyFile = service.ClientKey;
  tls->CACertFile = service.CACert;
  tls->InsecureSkipVerify = service.InsecureSkipVerify;
  grpcclient::ConnectionConfig conn;
  conn.Addresses = service.Addresses;
  conn.TLS = std::move(tls);
  return conn;
}

std::chrono::seconds CallTimeout(const config::Config& cfg) {
  return std::chrono::seconds(cfg.GRPC.DefaultTimeoutSec);
}

}  // namespace rc::clients
