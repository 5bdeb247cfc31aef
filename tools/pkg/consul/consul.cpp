#include "tools/pkg/consul/consul.h"

#include <fmt/format.h>

#include "platform/libs/stdlog/stdlog.h"

namespace rc::consul {
namespace {

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "[a b c]": a list as the %v verb prints it.
template <typename T, typename F>
std::string Bracketed(const std::vector<T>& items, F text) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += text(items[i]);
  }
  out.push_back(']');
  return out;
}

// `<selector>=="<id>"` with the id quoted so that any ID stays one string literal of the
// filter language (double quotes and backslashes escaped, control characters as \xHH).
std::string EqualsFilter(std::string_view selector, std::string_view id) {
  std::string out(selector);
  out += "==\"";
  for (char c : id) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

errors::Result<std::shared_ptr<Consul>> Consul::Connect(Settings settings,
                                                        logger::SugaredLogger logger,
                                                        PlainLog plain_log) {
  consulapi::Config cfg;
  cfg.Address = settings.Address;
  cfg.Token = settings.Token;
  cfg.InsecureSkipVerify = settings.SkipTLSVerify;
  cfg.CAFile = settings.CACert;
  auto client = consulapi::Client::New(cfg);
  if (!client.ok()) return client.error();
  if (!plain_log) plain_log = [](std::string_view message) { stdlog::Print(message); };
  return std::shared_ptr<Consul>(new Consul(std::move(settings), std::move(logger),
                                            std::move(plain_log), std::move(client).value()));
}

Consul::Consul(Settings settings, logger::SugaredLogger logger, PlainLog plain_log,
               consulapi::Client client)
    : config_(std::move(settings)),
      logger_(std::move(logger)),
      plain_log_(std::move(plain_log)),
      client_(std::move(client)) {}

Consul::~Consul() { StopReRegistration(); }

errors::Result<std::vector<std::string>> Consul::AvailableDataCenters() {
  const int64_t elapsed = UnixSeconds() - dataCentersListLastUpdateAt_.load();
  if (elapsed > config_.DatacenterListUpdateInterval.count()) {
    auto list = Catalog().Datacenters();
    if (!list.ok()) {
      return errors::Error::WithCause(
          fmt::format("consul catalog.Datacenters query err: {}", list.error().text()),
          list.error());
    }
    setAvailableDataCenters(std::move(list).value());
  }
  locks::ReaderLock lock(availableDataCentersLock_);
  return std::vector<std::string>(availableDataCenters_);
}

void Consul::setAvailableDataCenters(std::vector<std::string> list) {
  locks::WriterLock lock(availableDataCentersLock_);
  availableDataCenters_ = std::move(list);
  dataCentersListLastUpdateAt_.store(UnixSeconds());
  logger_.Debugf("availableDataCenters updated: {}",
                 Bracketed(availableDataCenters_, [](const std::string& s) { return s; }));
}

errors::Result<std::vector<CatalogService>> Consul::GetService(
    const std::string& name, const std::string& tag, const consulapi::QueryOptions* options) {
  consulapi::QueryOptions opts = options != nullptr ? *options : consulapi::QueryOptions{};
  std::vector<consulapi::CatalogService> entries;
  if (config_.AllowScrapeAllDataCenters) {
    auto dcs = AvailableDataCenters();
    if (!dcs.ok()) return dcs.error();
    std::vector<errors::Error> errs;
    for (const std::string& dc : *dcs) {
      opts.Datacenter = dc;
      auto answer = Catalog().Service(name, tag, &opts);
      if (!answer.ok()) {
        logger_.Warnf("Catalog.Service err: {}", answer.error().text());
        errs.push_back(answer.error());
        continue;
      }
      for (auto& e : *answer) entries.push_back(std::move(e));
    }
    if (!dcs->empty() && errs.size() == dcs->size()) {
      return errors::Error::New(
          fmt::format("all dcs has errors {}",
                      Bracketed(errs, [](const errors::Error& e) { return e.text(); })));
    }
  } else {
    auto answer = Catalog().Service(name, tag, &opts);
    if (!answer.ok()) return answer.error();
    entries = std::move(answer).value();
  }

  std::vector<CatalogService> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    auto health = GetValidCheck(e.ServiceName, e.ServiceID);
    if (!health.ok()) return health.error();
    CatalogService s;
    s.ID = std::move(e.ServiceID);
    s.Name = std::move(e.ServiceName);
    s.Port = e.ServicePort;
    s.Address = std::move(e.ServiceAddress);
    s.Node = std::move(e.Node);
    s.Tags = std::move(e.ServiceTags);
    s.Meta = std::move(e.ServiceMeta);
    s.DataCenter = std::move(e.Datacenter);
    s.Health = std::move(health).value();
    out.push_back(std::move(s));
  }
  return out;
}

errors::Result<std::string> Consul::GetValidCheck(const std::string& name, const std::string& id) {
  consulapi::QueryOptions opts;
  opts.Filter = EqualsFilter("Checks.ServiceID", id);
  std::vector<consulapi::ServiceEntry> entries;
  if (config_.AllowScrapeAllDataCenters) {
    auto dcs = AvailableDataCenters();
    if (!dcs.ok()) return dcs.error();
    for (const std::string& dc : *dcs) {
      opts.Datacenter = dc;
      auto answer = Health().Service(name, "", false, &opts);
      if (!answer.ok()) {
        logger_.Warnf("Catalog.Service err: {}", answer.error().text());
        continue;
      }
      for (auto& e : *answer) entries.push_back(std::move(e));
    }
  } else {
    auto answer = Health().Service(name, "", false, &opts);
    if (!answer.ok()) return answer.error();
    entries = std::move(answer).value();
  }
  if (entries.empty()) {
    return errors::Error::New(fmt::format("health check not found for service {}:{}", name, id));
  }
  const std::string check_id = "service:" + id;
  std::string status;
  for (const auto& check : entries.front().Checks) {
    if (check.CheckID == check_id) status = check.Status;
  }
  return status;
}

errors::Result<bool> Consul::IsExists(const std::string& name, const std::string& id) {
  consulapi::QueryOptions opts;
  opts.Filter = EqualsFilter("ServiceID", id);
  size_t total = 0;
  if (config_.AllowScrapeAllDataCenters) {
    auto dcs = AvailableDataCenters();
    if (!dcs.ok()) return dcs.error();
    for (const std::string& dc : *dcs) {
      opts.Datacenter = dc;
      auto answer = Catalog().Service(name, "", &opts);
      if (!answer.ok()) {
        logger_.Warnf("Catalog.Service err: {}", answer.error().text());
        continue;
      }
      total += answer->size();
    }
  } else {
    auto answer = Catalog().Service(name, "", &opts);
    if (!answer.ok()) return answer.error();
    total = answer->size();
  }
  return total > 0;
}

errors::Error Consul::DeregisterService(const std::string& node, const std::string& id) {
  consulapi::CatalogDeregistration dereg;
  dereg.Node = node;
  dereg.ServiceID = id;
  return Catalog().Deregister(dereg);
}

}  // namespace rc::consul
