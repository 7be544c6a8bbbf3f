// The PC's own IPv4 addresses, as its adapters hold them, and the one that faces a phone.
#pragma once
#include <string>
#include <vector>

namespace zorulua {

struct LocalAddress {
  std::string ip;         // dotted decimal
  std::string adapter;    // the adapter's friendly name where the platform tells it, else ""
  int prefixLength = -1;  // the adapter's netmask as a prefix length; -1 when unknown
};

// The addresses of the adapters that are up, loopback left out, in the platform's adapter
// order. Never from the host name: a host name that maps to 127.0.0.1 (or to an old
// address) would send the phone's log posts nowhere. Empty on failure.
std::vector<std::string> LocalIpList();
// The same list, each address with its adapter's name and netmask.
std::vector<LocalAddress> LocalAddressList();

// The local address that the system would send from to reach `peer` (the source address of
// a connected UDP socket: connect sends nothing), or "" when there is no route.
std::string RouteSourceAddress(const std::string& peer);

// The address of `addresses` to offer a phone at `phoneIp`: the one whose adapter's subnet
// (by its own netmask; the longest one when several hold it) holds the phone, else the one
// the system routes through when it is in the list (for a phone on loopback, the loopback
// source itself), else "". `routeSource` is RouteSourceAddress(phoneIp), given by the caller.
std::string AddressFacing(const std::string& phoneIp, const std::vector<LocalAddress>& addresses,
                          const std::string& routeSource);
// The same with this PC's own list and route.
std::string AddressFacing(const std::string& phoneIp);

}  // namespace zorulua
