#include "tools/pkg/net/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <deque>
#include <string>

namespace rc {
namespace {

// A hand-made interface listing (what getifaddrs would return), in insertion order.
class FakeListing {
 public:
  void Add(const char* name, const char* addr, const char* mask) {
    auto& e = entries_.emplace_back();
    e.name = name;
    Fill(addr, &e.addr);
    if (mask) Fill(mask, &e.mask);
    e.ifa.ifa_name = e.name.data();
    e.ifa.ifa_addr = reinterpret_cast<sockaddr*>(&e.addr);
    e.ifa.ifa_netmask = mask ? reinterpret_cast<sockaddr*>(&e.mask) : nullptr;
    Link();
  }
  // A link-layer entry (as getifaddrs lists first for every interface).
  void AddPacket(const char* name) {
    auto& e = entries_.emplace_back();
    e.name = name;
    e.addr.ss_family = AF_PACKET;
    e.ifa.ifa_name = e.name.data();
    e.ifa.ifa_addr = reinterpret_cast<sockaddr*>(&e.addr);
    Link();
  }
  const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front().ifa; }

 private:
  struct Entry {
    std::string name;
    sockaddr_storage addr{};
    sockaddr_storage mask{};
    ifaddrs ifa{};
  };
  static void Fill(const char* text, sockaddr_storage* ss) {
    auto* in = reinterpret_cast<sockaddr_in*>(ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
    if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
      in->sin_family = AF_INET;
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
      in6->sin6_family = AF_INET6;
    }
  }
  void Link() {
    if (entries_.size() > 1) entries_[entries_.size() - 2].ifa.ifa_next = &entries_.back().ifa;
  }
  std::deque<Entry> entries_;  // stable addresses
};

TEST(NetAddrTest, LoopbackInSystemOrder) {
  auto v4 = net::NetAddrOfInterface("lo");
  ASSERT_TRUE(v4.ok()) << v4.error().text();
  EXPECT_EQ(*v4, "127.0.0.1");
  auto v6 = net::NetAddrOfInterface("lo", 1);
  if (!v6.ok()) GTEST_SKIP() << "lo has no IPv6 address here: " << v6.error().text();
  EXPECT_EQ(*v6, "::1");
}

TEST(NetAddrTest, Errors) {
  EXPECT_EQ(net::NetAddrOfInterface("no-such-if0").error().text(),
            "no ipv4 found on no-such-if0 interface");
  EXPECT_EQ(net::NetAddrOfInterface("LO").error().text(), "no ipv4 found on LO interface");
  auto negative = net::NetAddrOfInterface("lo", -1);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().text().rfind("address index -1 out of range: interface lo has ", 0),
            0u)
      << negative.error().text();
  EXPECT_FALSE(net::NetAddrOfInterface("lo", 1000).ok());
}

TEST(NetAddrTest, OrderOfOneInterfaceAmongOthers) {
  FakeListing l;
  l.AddPacket("eth0");
  l.AddPacket("eth1");
  l.Add("eth1", "192.168.1.1", "255.255.255.0");
  l.Add("eth0", "10.0.0.5", "255.255.255.0");
  l.Add("eth0", "fe80::1", "ffff:ffff:ffff:ffff::");
  l.Add("eth0", "::ffff:10.1.2.3", nullptr);
  struct Case {
    int index;
    std::string want;
  };
  for (const Case& c : {Case{0, "10.0.0.5"}, Case{1, "fe80::1"}, Case{2, "10.1.2.3"}}) {
    auto got = net::NetAddrOfInterfaceIn(l.head(), "eth0", c.index);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(net::NetAddrOfInterfaceIn(l.head(), "eth0", 3).error().text(),
            "address index 3 out of range: interface eth0 has 3 addresses");
}

TEST(NetAddrTest, InterfaceWithoutAddressesAndBadMask) {
  FakeListing l;
  l.AddPacket("eth0");
  l.Add("eth1", "10.0.0.5", "255.0.255.0");
  EXPECT_EQ(net::NetAddrOfInterfaceIn(l.head(), "eth0").error().text(),
            "no ipv4 found on eth0 interface");
  EXPECT_EQ(net::NetAddrOfInterfaceIn(l.head(), "eth1").error().text(),
            "invalid CIDR address: 10.0.0.5/ff00ff00");
}

}  // namespace
}  // namespace rc
