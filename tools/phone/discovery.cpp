#include "discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "bounded_json.h"
#include "console.h"
#include "sockets.h"

namespace phone {

namespace {

std::string AddrText(uint32_t netOrder) {
  in_addr a{};
  a.s_addr = netOrder;
  char buf[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool Usable(uint32_t netOrder) {
  uint32_t h = ntohl(netOrder);
  return h != 0 && h != 0xffffffffu && (h >> 28) != 0xe;  // not any, broadcast, multicast
}

// The first IPv4 address of an interface, for requests that came as broadcasts.
uint32_t InterfaceAddress(int ifindex) {
  char name[IF_NAMESIZE] = "";
  if (!if_indextoname(static_cast<unsigned>(ifindex), name)) return 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  uint32_t found = 0;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET && std::strcmp(p->ifa_name, name) == 0) {
      found = reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

bool DiscoveryResponder::Start(const std::string& address, uint16_t port, std::string name,
                               std::string& error) {
  name_ = std::move(name);
  sockaddr_in sa{};
  fd_ = OpenBoundIpv4Socket(address, port, SOCK_DGRAM, sa, error);
  if (fd_ < 0) return false;
  // Tells each datagram's arrival address, so the answer names the address on that side.
  int one = 1;
  setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void DiscoveryResponder::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void DiscoveryResponder::Loop() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char data[2048];
    char control[256];
    sockaddr_in from{};
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) continue;
    int ifindex = 0;
    uint32_t local = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        ifindex = info.ipi_ifindex;
        local = info.ipi_spec_dst.s_addr;
      }
    }
    std::string sender =
        AddrText(from.sin_addr.s_addr) + ":" + std::to_string(ntohs(from.sin_port));
    bool truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    if (truncated) {
      ConsoleLine("discovery: ignored an oversized datagram from " + sender);
      continue;
    }
    Answer(std::string(data, static_cast<size_t>(n)), ifindex, local, sender);
  }
}

void DiscoveryResponder::Answer(const std::string& payload, int ifindex, uint32_t localAddr,
                                const std::string& sender) {
  auto j = ParseBoundedJson<nlohmann::json>(payload);
  auto ignore = [&](const char* why) {
    ConsoleLine("discovery: ignored " + std::to_string(payload.size()) + " bytes from " + sender +
                " (" + why + ")");
  };
  if (j.is_discarded() || !j.is_object()) return ignore("not a JSON object");
  auto ip = j.find("ip");
  auto port = j.find("port");
  if (ip == j.end() || !ip->is_string() || port == j.end()) return ignore("no ip and port");
  long long portValue = -1;
  if (port->is_number_integer()) {
    portValue = port->get<long long>();
  } else if (port->is_number_float()) {
    double d = port->get<double>();
    if (d == static_cast<double>(static_cast<long long>(d))) portValue = static_cast<long long>(d);
  }
  if (portValue < 1 || portValue > 65535) return ignore("bad port");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(portValue));
  if (inet_pton(AF_INET, ip->get_ref<const std::string&>().c_str(), &to.sin_addr) != 1 ||
      !Usable(to.sin_addr.s_addr))
    return ignore("ip is not an IPv4 host address");

  uint32_t own = Usable(localAddr) ? localAddr : 0;
  if (!own && ifindex > 0) own = InterfaceAddress(ifindex);
  std::string ownText = own ? AddrText(own) : std::string();

  nlohmann::ordered_json reply{{"ip", ownText}, {"devname", name_}};
  std::string text = reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string dest = AddrText(to.sin_addr.s_addr) + ":" + std::to_string(portValue);
  if (::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    ConsoleLine("discovery: request from " + sender + "; answer to " + dest +
                " failed: " + std::strerror(errno));
    return;
  }
  ConsoleLine("discovery: request from " + sender + "; answered " + dest + " with " + text);
}

}  // namespace phone
