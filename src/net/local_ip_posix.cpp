#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "net/adapters.h"
#include "net/local_ip.h"

namespace zorulua {

std::vector<std::string> LocalIpList() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  // gethostbyname keeps the resolver's order (getaddrinfo would re-sort by its own rules);
  // its result lives in static storage, hence the lock.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  hostent* host = gethostbyname(name);
  if (!host || host->h_addrtype != AF_INET || host->h_length != 4) return {};
  std::vector<std::string> out;
  for (char** entry = host->h_addr_list; *entry; ++entry)
    out.push_back(DottedDecimal(reinterpret_cast<const unsigned char*>(*entry)));
  return out;
}

std::vector<Ipv4Adapter> Ipv4Adapters() {
  std::vector<Ipv4Adapter> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    Ipv4Adapter a;
    a.name = it->ifa_name ? it->ifa_name : "";
    auto bytes = [](const sockaddr* sa) {
      return reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    };
    a.address = DottedDecimal(bytes(it->ifa_addr));
    a.up = (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING);
    a.loopback = it->ifa_flags & IFF_LOOPBACK;
    if ((it->ifa_flags & IFF_BROADCAST) && it->ifa_broadaddr &&
        it->ifa_broadaddr->sa_family == AF_INET)
      a.broadcast = DottedDecimal(bytes(it->ifa_broadaddr));
    out.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace zorulua
