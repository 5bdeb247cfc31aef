#include "platform/libs/consulapi/client.h"
#include "platform/libs/consulapi/decode.h"
#include "platform/libs/consulapi/transport.h"

namespace rc::consulapi {

void AddQueryOptions(const QueryOptions* options, QueryParams& query);

errors::Result<std::vector<ServiceEntry>> Health::Service(const std::string& service,
                                                          const std::string& tag, bool passingOnly,
                                                          const QueryOptions* options) const {
  const std::string path = "/v1/health/service/" + Escape(service);
  QueryParams query;
  AddQueryOptions(options, query);
  if (!tag.empty()) query.emplace_back("tag", tag);
  if (passingOnly) query.emplace_back("passing", "1");
  auto body = t_->Do("GET", path, query, nullptr);
  if (!body.ok()) return body.error();
  nlohmann::json j;
  std::string err = decode::Parse(*body, j);
  std::vector<ServiceEntry> out;
  // Runs only if parsing succeeded. Either failure is reported with the full URL, and the partly
  // filled list is dropped.
  if (err.empty()) err = decode::ServiceEntries(j, out);
  if (!err.empty()) return DecodeError("GET", t_->Url(path, query), err);
  return out;
}

}  // namespace rc::consulapi
