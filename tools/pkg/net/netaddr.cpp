#include "tools/pkg/net/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/libs/text/hex.h"

namespace rc::net {
namespace {

// Length of a contiguous netmask, or -1 when its ones are not contiguous.
int PrefixLength(const unsigned char* mask, size_t len) {
  int ones = 0;
  size_t i = 0;
  for (; i < len && mask[i] == 0xFF; ++i) ones += 8;
  if (i < len) {
    unsigned char b = mask[i++];
    while (b & 0x80) {
      ++ones;
      b = static_cast<unsigned char>(b << 1);
    }
    if (b != 0) return -1;
  }
  for (; i < len; ++i) {
    if (mask[i] != 0) return -1;
  }
  return ones;
}

// "address/prefix length"; a non-contiguous mask is written in hex (and will not parse back).
std::string CIDRText(const sockaddr* addr, const sockaddr* netmask) {
  char text[INET6_ADDRSTRLEN] = {};
  const unsigned char* mask = nullptr;
  size_t len;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    if (netmask)
      mask = reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in*>(netmask)->sin_addr);
    len = 4;
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    if (netmask)
      mask = reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in6*>(netmask)->sin6_addr);
    len = 16;
  }
  std::string out = text;
  out += '/';
  if (mask == nullptr) return out + std::to_string(len * 8);
  const int prefix = PrefixLength(mask, len);
  if (prefix >= 0) return out + std::to_string(prefix);
  return out + text::HexEncode(std::string_view(reinterpret_cast<const char*>(mask), len));
}

// Parses "address/prefix length" and returns the address in its canonical text form.
errors::Result<std::string> ParseCIDRAddress(const std::string& cidr) {
  const auto bad = [&] { return errors::Error::New("invalid CIDR address: " + cidr); };
  const size_t slash = cidr.find('/');
  if (slash == std::string::npos) return bad();
  const std::string addr = cidr.substr(0, slash);
  const std::string prefix = cidr.substr(slash + 1);
  unsigned char bytes[16];
  int bits;
  int family;
  if (inet_pton(AF_INET, addr.c_str(), bytes) == 1) {
    family = AF_INET, bits = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), bytes) == 1) {
    family = AF_INET6, bits = 128;
  } else {
    return bad();
  }
  if (prefix.empty() || prefix.size() > 3) return bad();
  int n = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + (c - '0');
  }
  if (n > bits) return bad();
  // An IPv4-mapped IPv6 address is an IPv4 address.
  static constexpr unsigned char kV4InV6[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const void* src = bytes;
  if (family == AF_INET6 && std::memcmp(bytes, kV4InV6, 12) == 0)
    family = AF_INET, src = bytes + 12;
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, src, text, sizeof text);
  return std::string(text);
}

}  // namespace

errors::Result<std::string> NetAddrOfInterfaceIn(const ifaddrs* list, std::string_view name,
                                                 int index) {
  std::vector<std::string> addrs;
  for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr || name != p->ifa_name || p->ifa_addr == nullptr) continue;
    const int family = p->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;  // e.g. AF_PACKET link entries
    addrs.push_back(CIDRText(p->ifa_addr, p->ifa_netmask));
  }
  if (addrs.empty()) {
    return errors::Error::New("no ipv4 found on " + std::string(name) + " interface");
  }
  if (index < 0 || static_cast<size_t>(index) >= addrs.size()) {
    return errors::Error::New("address index " + std::to_string(index) +
                              " out of range: interface " + std::string(name) + " has " +
                              std::to_string(addrs.size()) + " addresses");
  }
  return ParseCIDRAddress(addrs[static_cast<size_t>(index)]);
}

errors::Result<std::string> NetAddrOfInterface(std::string_view name, int index) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return errors::Error::New(std::string("getifaddrs: ") + std::strerror(errno));
  }
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, &freeifaddrs);
  return NetAddrOfInterfaceIn(list, name, index);
}

}  // namespace rc::net
