// The TLS server context of a proxy that terminates TLS towards its clients.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "testing/faultproxy/fault_proxy.h"

namespace rc::faultproxy {

// A server context showing id's certificate chain (leaf first) and key; null with why set when
// they cannot be used. The caller frees it (SSL_CTX_free).
SSL_CTX* ServerContext(const TlsIdentity& id, std::string& why);

}  // namespace rc::faultproxy
