// The PC's own IPv4 addresses: those its host name resolves to, in resolver order.
#pragma once
#include <string>
#include <vector>

namespace zorulua {

struct LocalAddress {
  std::string ip;       // dotted decimal
  std::string adapter;  // the adapter's friendly name where the platform tells it, else ""
};

// In resolver order, duplicates kept; empty on failure.
std::vector<std::string> LocalIpList();
// The same list, each address with its adapter's name.
std::vector<LocalAddress> LocalAddressList();

}  // namespace zorulua
