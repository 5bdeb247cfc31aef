#include "platform/libs/consulapi/client.h"
#include "platform/libs/consulapi/decode.h"
#include "platform/libs/consulapi/transport.h"

namespace rc::consulapi {

errors::Result<nlohmann::json> Agent::Self() const {
  const std::string path = "/v1/agent/self";
  auto body = t_->Do("GET", path, {}, nullptr);
  if (!body.ok()) return body.error();
  nlohmann::json j;
  std::string err = decode::Parse(*body, j);
  if (err.empty() && !j.is_object()) {
    err = std::string("answer: want an object, got ") + j.type_name();
  }
  if (!err.empty()) return DecodeError("GET", t_->Url(path, {}), err);
  return j;
}

errors::Error Agent::ServiceRegisterOpts(const AgentServiceRegistration& reg,
                                         const consulapi::ServiceRegisterOpts& opts) const {
  nlohmann::json meta = nlohmann::json::object();
  for (const auto& [k, v] : reg.Meta) meta[k] = v;
  nlohmann::json j = {{"ID", reg.ID},     {"Name", reg.Name},       {"Tags", reg.Tags},
                      {"Port", reg.Port}, {"Address", reg.Address}, {"Meta", meta}};
  if (reg.Check) {
    const AgentServiceCheck& c = *reg.Check;
    nlohmann::json check = {{"Name", c.Name},
                            {"HTTP", c.HTTP},
                            {"Interval", c.Interval},
                            {"Timeout", c.Timeout},
                            {"Status", c.Status},
                            {"TLSSkipVerify", c.TLSSkipVerify},
                            {"DeregisterCriticalServiceAfter", c.DeregisterCriticalServiceAfter}};
    if (!c.TCP.empty()) check["TCP"] = c.TCP;
    j["Check"] = std::move(check);
  }
  std::string body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  QueryParams query;
  if (opts.ReplaceExistingChecks) query.emplace_back("replace-existing-checks", "true");
  auto answer = t_->Do("PUT", "/v1/agent/service/register", query, &body);
  return answer.error();
}

}  // namespace rc::consulapi
