// Typed client of the key management service (kms.KmsService).
//
// One unary call with its own deadline of GRPC_DEFAULT_TIMEOUT_SEC seconds; safe for concurrent
// use.
#pragma once

#include <memory>
#include <string>

#include "platform/libs/errors/errors.h"
#include "tools/pkg/crypto/keychain.h"

namespace rc::config {
struct Config;
}

namespace rc::clients {

class KmsClient {
 public:
  virtual ~KmsClient() = default;

  // The organisation's records master key. Errors: "make grpc call: rpc error: code = ...",
  // "parse keychain: decode key: ..." / "parse keychain: decode init vector: ...". Lengths are
  // not checked here; empty texts give an empty keychain.
  virtual errors::Result<crypto::Keychain> GetRecordsMasterKey(
      const std::string& organizationId) const = 0;
};

// A key management client on a connection of its own to KMS_ADDRESSES.
// Error: "create grpc connection: <cause>".
errors::Result<std::shared_ptr<KmsClient>> NewKmsClient(const config::Config& cfg);

}  // namespace rc::clients
