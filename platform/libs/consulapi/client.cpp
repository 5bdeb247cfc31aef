#include "platform/libs/consulapi/client.h"

#include "platform/libs/consulapi/transport.h"

namespace rc::consulapi {

errors::Result<Client> Client::New(const Config& config) {
  auto t = Transport::New(config);
  if (!t.ok()) return t.error();
  return Client(std::move(t).value());
}

const std::string& Client::base_url() const { return t_->base_url(); }

}  // namespace rc::consulapi
