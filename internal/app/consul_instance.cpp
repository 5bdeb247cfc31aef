#include "internal/app/consul_instance.h"

namespace rc::app {

consul::InstanceSettings ConsulInstance(const config::Config& cfg) {
  consul::InstanceSettings s;
  s.ServiceNodeID = cfg.ServiceNodeID;
  s.ServiceVersion = cfg.ServiceVersion;
  s.Organization = cfg.Organization;
  s.Address = cfg.Network.Addr;
  s.Port = cfg.HTTP.Port;
  s.AgentHTTPADDR = cfg.Consul.AgentHTTPADDR;
  s.Token = cfg.Consul.Token;
  s.ServiceGroup = cfg.Consul.ServiceGroup;
  s.ServiceCheckProtocol = cfg.Consul.ServiceCheckProtocol;
  s.ServiceCheckEndpoint = cfg.Consul.ServiceCheckEndpoint;
  s.ReRegisterTimeSec = cfg.Consul.ReRegisterTimeSec;
  s.InsecureSkipVerify = cfg.Consul.InsecureSkipVerify;
  s.CACert = cfg.Consul.CACert;
  return s;
}

}  // namespace rc::app
