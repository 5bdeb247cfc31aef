// The IP address a network interface advertises.
#pragma once

#include <ifaddrs.h>

#include <string>
#include <string_view>

#include "platform/libs/errors/errors.h"

namespace rc::net {

// The address at position `index` (from 0) among the IPv4 and IPv6 addresses of the first
// interface named exactly `name`, in the order the operating system lists them; the address in
// text form ("10.0.0.5", "fe80::1"). Errors: the system's listing error unchanged,
// "no ipv4 found on %s interface" (no such interface or no address), an index outside the list
// ("address index %d out of range: interface %s has %d addresses") and an address that does not
// parse back.
errors::Result<std::string> NetAddrOfInterface(std::string_view name, int index = 0);

// The same over an interface listing the caller already holds (as returned by getifaddrs).
errors::Result<std::string> NetAddrOfInterfaceIn(const ifaddrs* list, std::string_view name,
                                                 int index = 0);

}  // namespace rc::net
