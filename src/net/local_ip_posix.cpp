/*
 * Asks the kernel which source address a route to a peer would use, and which IPv4 addresses the
 * interfaces hold. The two functions share no state, and each reports failure as an empty result.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "net/adapters.h"
#include "net/local_ip.h"

namespace zorulua {

std::string RouteSourceAddress(const std::string& peer) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(46952);  // any port: connect on UDP only picks the route
  if (inet_pton(AF_INET, peer.c_str(), &to.sin_addr) != 1) return "";
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string out;
  sockaddr_in from{};
  socklen_t length = sizeof from;
  // The address is in network byte order, so its bytes in memory already stand in dotted order.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length) == 0 &&
      from.sin_addr.s_addr != 0)
    out = DottedDecimal(reinterpret_cast<const unsigned char*>(&from.sin_addr.s_addr));
  close(fd);
  return out;
}

std::vector<Ipv4Adapter> Ipv4Adapters() {
  std::vector<Ipv4Adapter> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An entry may carry no address at all; an interface with two IPv4 addresses yields two
    // entries.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    Ipv4Adapter a;
    a.name = it->ifa_name ? it->ifa_name : "";
    auto bytes = [](const sockaddr* sa) {
      return reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    };
    a.address = DottedDecimal(bytes(it->ifa_addr));
    // IFF_UP alone only means enabled; an unplugged interface can keep it while losing
    // IFF_RUNNING.
    a.up = (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING);
    a.loopback = it->ifa_flags & IFF_LOOPBACK;
    if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET) {
      const uint32_t mask =
          ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
      a.prefixLength = __builtin_popcount(mask);
    }
    // Without IFF_BROADCAST the same field may hold a point-to-point peer's address.
    if ((it->ifa_flags & IFF_BROADCAST) && it->ifa_broadaddr &&
        it->ifa_broadaddr->sa_family == AF_INET)
      a.broadcast = DottedDecimal(bytes(it->ifa_broadaddr));
    out.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace zorulua
