#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <mutex>

#include "base/codecs.h"
#include "net/adapters.h"
#include "net/local_ip.h"
#include "platform/handles.h"

namespace zorulua {

std::vector<std::string> LocalIpList() {
  const WinsockUse winsock;
  if (!winsock) return {};
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  // Winsock's gethostbyname result is per thread; the lock only keeps this simple and equal
  // to the POSIX side.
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
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return out;
  for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); ad; ad = ad->Next) {
    for (auto* uni = ad->FirstUnicastAddress; uni; uni = uni->Next) {
      const sockaddr* sa = uni->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      auto bytes = reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
      Ipv4Adapter a;
      a.name = ad->FriendlyName ? WideToUtf8(ad->FriendlyName) : std::string();
      a.address = DottedDecimal(bytes);
      a.up = ad->OperStatus == IfOperStatusUp;
      a.loopback = ad->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      if (!a.loopback) a.broadcast = DirectedBroadcast(bytes, uni->OnLinkPrefixLength);
      out.push_back(std::move(a));
    }
  }
  return out;
}

}  // namespace zorulua
