// The PC's IPv4 adapters as the platform lists them: names for the address window, and the
// directed broadcast address of each, so a discovery request can leave through every one.
#pragma once
#include <string>
#include <vector>

namespace zorulua {

struct Ipv4Adapter {
  std::string name;       // friendly name (Windows) or interface name (POSIX), UTF-8
  std::string address;    // dotted decimal
  std::string broadcast;  // the subnet's directed broadcast; "" when the link has none
  int prefixLength = -1;  // the adapter's own netmask as a prefix length; -1 when unknown
  bool up = false;
  bool loopback = false;
};

// One entry per IPv4 address of each adapter; empty on failure.
std::vector<Ipv4Adapter> Ipv4Adapters();

// Four address bytes in network order as "a.b.c.d", each byte unsigned, no leading zeros.
std::string DottedDecimal(const unsigned char bytes[4]);
// The directed broadcast of address/prefixLength, or "" when the subnet has none (/31, /32).
std::string DirectedBroadcast(const unsigned char address[4], int prefixLength);

}  // namespace zorulua
