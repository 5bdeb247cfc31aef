#include <fmt/format.h>

#include "platform/libs/consulapi/client.h"
#include "platform/libs/consulapi/decode.h"
#include "platform/libs/consulapi/transport.h"

namespace rc::consulapi {

namespace {

void AddOptions(const QueryOptions* options, QueryParams& query) {
  if (options == nullptr) return;
  if (!options->Datacenter.empty()) query.emplace_back("dc", options->Datacenter);
  if (!options->Filter.empty()) query.emplace_back("filter", options->Filter);
}

}  // namespace

errors::Result<std::vector<std::string>> Catalog::Datacenters() const {
  const std::string path = "/v1/catalog/datacenters";
  auto body = t_->Do("GET", path, {}, nullptr);
  if (!body.ok()) return body.error();
  nlohmann::json j;
  std::string err = decode::Parse(*body, j);
  std::vector<std::string> out;
  if (err.empty()) err = decode::StringList(j, "", out);
  if (!err.empty()) return DecodeError("GET", t_->Url(path, {}), err);
  return out;
}

errors::Result<std::vector<CatalogService>> Catalog::Service(const std::string& service,
                                                             const std::string& tag,
                                                             const QueryOptions* options) const {
  const std::string path = "/v1/catalog/service/" + Escape(service);
  QueryParams query;
  AddOptions(options, query);
  if (!tag.empty()) query.emplace_back("tag", tag);
  auto body = t_->Do("GET", path, query, nullptr);
  if (!body.ok()) return body.error();
  nlohmann::json j;
  std::string err = decode::Parse(*body, j);
  std::vector<CatalogService> out;
  if (err.empty()) err = decode::CatalogServices(j, out);
  if (!err.empty()) return DecodeError("GET", t_->Url(path, query), err);
  return out;
}

errors::Error Catalog::Deregister(const CatalogDeregistration& dereg) const {
  nlohmann::json j = {{"Node", dereg.Node},
                      {"Address", dereg.Address},
                      {"Datacenter", dereg.Datacenter},
                      {"ServiceID", dereg.ServiceID},
                      {"CheckID", dereg.CheckID}};
  std::string body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto answer = t_->Do("PUT", "/v1/catalog/deregister", {}, &body);
  return answer.error();
}

// Shared with health.cpp.
void AddQueryOptions(const QueryOptions* options, QueryParams& query) {
  AddOptions(options, query);
}

}  // namespace rc::consulapi
