#include "internal/record_converter/grpc/clients/kms.h"

#include "internal/record_converter/grpc/clients/wire_text.h"

#include "internal/record_converter/grpc/clients/call.h"
#include "internal/record_converter/grpc/clients/settings.h"
#include "kms/kms.grpc.pb.h"
#include "tools/pkg/grpc/grpcclient/status_error.h"

namespace rc::clients {

namespace {

class kmsClient final : public KmsClient {
 public:
  kmsClient(std::shared_ptr<grpcclient::Connection> conn, std::chrono::seconds timeout)
      : client_(std::move(conn)), timeout_(timeout) {}

  errors::Result<crypto::Keychain> GetRecordsMasterKey(
      const std::string& organizationId) const override {
    kms::GetRecordsMasterKeyRequest req;
    req.set_organizationid(WireText(organizationId));
    kms::GetRecordsMasterKeyResponse resp;
    auto status = CallWithDeadline("GetRecordsMasterKey", timeout_, [&](grpc::ClientContext* ctx) {
      return client_.next().GetRecordsMasterKey(ctx, req, &resp);
    });
    if (!status.ok()) return errors::Wrap(grpcclient::StatusError(status), "make grpc call");
    auto keychain = crypto::NewKeychainFromHexStrings(resp.key(), resp.initvector());
    if (!keychain.ok()) return errors::Wrap(keychain.error(), "parse keychain");
    return std::move(*keychain);
  }

 private:
  boundStub<kms::KmsService> client_;
  std::chrono::seconds timeout_;
};

}  // namespace

errors::Result<std::shared_ptr<KmsClient>> NewKmsClient(const config::Config& cfg) {
  auto conn = grpcclient::NewConnection(ConnectionConfig(cfg.KMS));
  if (!conn.ok()) return errors::Wrap(conn.error(), "create grpc connection");
  return std::shared_ptr<KmsClient>(
      std::make_shared<kmsClient>(std::move(*conn), CallTimeout(cfg)));
}

}  // namespace rc::clients
