#include "internal/app/consul_instance.h"

#include <gtest/gtest.h>

namespace rc::app {
namespace {

// Every field distinct, so that a field taken from the wrong place shows.
TEST(ConsulInstanceTest, EachSettingComesFromItsConfigurationField) {
  config::Config cfg;
  cfg.ServiceNodeID = "node-id";
  cfg.ServiceVersion = "1.4.2";
  cfg.Organization = "acme";
  cfg.Network.Addr = "10.0.0.5";
  cfg.HTTP.Port = 8080;
  cfg.Consul.AgentHTTPADDR = "127.0.0.1:8500";
  cfg.Consul.Token = "token";
  cfg.Consul.ServiceGroup = "group";
  cfg.Consul.ServiceCheckProtocol = "https";
  cfg.Consul.ServiceCheckEndpoint = "/ping";
  cfg.Consul.ReRegisterTimeSec = 7;
  cfg.Consul.InsecureSkipVerify = true;
  cfg.Consul.CACert = "/etc/consul/ca.pem";

  consul::InstanceSettings s = ConsulInstance(cfg);
  EXPECT_EQ(s.ServiceNodeID, "node-id");
  EXPECT_EQ(s.ServiceVersion, "1.4.2");
  EXPECT_EQ(s.Organization, "acme");
  EXPECT_EQ(s.Address, "10.0.0.5");
  EXPECT_EQ(s.Port, 8080);
  EXPECT_EQ(s.AgentHTTPADDR, "127.0.0.1:8500");
  EXPECT_EQ(s.Token, "token");
  EXPECT_EQ(s.ServiceGroup, "group");
  EXPECT_EQ(s.ServiceCheckProtocol, "https");
  EXPECT_EQ(s.ServiceCheckEndpoint, "/ping");
  EXPECT_EQ(s.ReRegisterTimeSec, 7);
  EXPECT_TRUE(s.InsecureSkipVerify);
  EXPECT_EQ(s.CACert, "/etc/consul/ca.pem");
}

}  // namespace
}  // namespace rc::app
