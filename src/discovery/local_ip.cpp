// Placeholder until local address enumeration lands.
#include "discovery/local_ip.h"

namespace zorulua {
std::vector<std::string> LocalIpList() { return {}; }
std::vector<LocalAddress> LocalAddressList() { return {}; }
}  // namespace zorulua
