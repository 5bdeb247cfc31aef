#include "tools/pkg/consul/registration.h"

#include <fmt/format.h>

#include <ctime>

namespace rc::consul {

Settings NewConnectionSettings(const InstanceSettings& cfg) {
  Settings s;
  s.Address = cfg.AgentHTTPADDR;
  s.Token = cfg.Token;
  s.SkipTLSVerify = cfg.InsecureSkipVerify;
  s.CACert = cfg.CACert;
  s.DataCenter = "";
  s.AllowScrapeAllDataCenters = false;
  s.DatacenterListUpdateInterval = std::chrono::seconds(0);
  s.Clock = cfg.Clock;
  return s;
}

std::string URLHost(std::string_view address) {
  if (address.find(':') == std::string_view::npos) return std::string(address);
  std::string out = "[";
  for (char c : address) {
    if (c == '%') {
      out += "%25";
    } else {
      out.push_back(c);
    }
  }
  out.push_back(']');
  return out;
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

ServiceSettings NewInstanceRegistration(const InstanceSettings& cfg,
                                        std::chrono::system_clock::time_point deploy_at) {
  ServiceSettings r;
  Service& s = r.Service;
  s.ID = cfg.ServiceNodeID;
  s.Name = cfg.ServiceGroup;
  s.Address = cfg.Address;
  s.Port = cfg.Port;
  s.Tags = {"version-" + cfg.ServiceVersion};
  s.Meta = {{"version", cfg.ServiceVersion},
            {"organization", cfg.Organization},
            {"deploy_at", FormatRFC3339Local(deploy_at)}};

  HKSettings& hc = r.HealthCheck;
  hc.Name = cfg.ServiceGroup + " check";
  hc.HTTP = cfg.ServiceCheckProtocol + "://" + URLHost(cfg.Address) + ":" +
            std::to_string(cfg.Port) +
            fmt::format("{}?service_node_id={}", cfg.ServiceCheckEndpoint, cfg.ServiceNodeID);
  hc.TCP = "";
  hc.Timeout = "1s";
  hc.Interval = "5s";
  hc.DeregisterAfter = "1m";
  hc.SkipTLSVerify = cfg.InsecureSkipVerify;
  hc.Status = "passing";
  return r;
}

errors::Result<std::shared_ptr<Consul>> InitConsul(const InstanceSettings& cfg,
                                                   const logger::SugaredLogger& app_logger,
                                                   PlainLog plain_log,
                                                   RegistrationPassObserver on_pass) {
  auto consul = Consul::Connect(NewConnectionSettings(cfg), app_logger.Named("ConsulService"),
                                std::move(plain_log));
  if (!consul.ok()) return consul.error();
  ServiceSettings registration = NewInstanceRegistration(cfg, std::chrono::system_clock::now());
  errors::Error err = (*consul)->RegisterAndRemoveDuplicates(
      registration, std::chrono::seconds(cfg.ReRegisterTimeSec), std::move(on_pass));
  if (!err.ok()) return err;
  return consul;
}

void DeregisterInstance(Consul& consul, const InstanceSettings& cfg,
                        const logger::SugaredLogger& app_logger) {
  // A pass running after the deregistration would register the instance again.
  consul.StopReRegistration();
  const std::string& id = cfg.ServiceNodeID;
  auto entries = consul.GetService(cfg.ServiceGroup, "", nullptr);
  if (!entries.ok()) {
    app_logger.Warnf("error get service {} instances, err={}", id, entries.error().text());
    return;
  }
  for (const CatalogService& e : *entries) {
    if (e.ID != id) continue;
    errors::Error err = consul.DeregisterService(e.Node, id);
    if (err.ok()) {
      app_logger.Infof("deregister service {} complete", id);
      return;
    }
    app_logger.Warnf("error deregister service {}, err={}", id, err.text());
  }
}

}  // namespace rc::consul
