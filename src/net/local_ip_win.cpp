#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include "base/codecs.h"
#include "net/adapters.h"
#include "net/local_ip.h"
#include "platform/handles.h"
#include "platform/system_library.h"

namespace zorulua {

std::string RouteSourceAddress(const std::string& peer) {
  const WinsockUse winsock;
  if (!winsock) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(46952);  // any port: connect on UDP only picks the route
  if (inet_pton(AF_INET, peer.c_str(), &to.sin_addr) != 1) return "";
  const UniqueSocket s(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!s) return "";
  std::string out;
  sockaddr_in from{};
  int length = sizeof from;
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      getsockname(s.get(), reinterpret_cast<sockaddr*>(&from), &length) == 0 &&
      from.sin_addr.s_addr != 0)
    out = DottedDecimal(reinterpret_cast<const unsigned char*>(&from.sin_addr.s_addr));
  return out;
}

std::vector<Ipv4Adapter> Ipv4Adapters() {
  std::vector<Ipv4Adapter> out;
  // Loaded at the first list rather than imported: as an import it and what it imports are
  // loaded at every start of both programs before anything runs (zorulua-run asks only for a
  // phone off loopback; the toolbar asks on a thread of its own while its window is made).
  static const auto getAdaptersAddresses =
      SystemFunction<decltype(GetAdaptersAddresses)>(L"iphlpapi.dll", "GetAdaptersAddresses");
  if (!getAdaptersAddresses) return out;
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = getAdaptersAddresses(AF_INET, flags, nullptr,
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
      a.prefixLength = uni->OnLinkPrefixLength <= 32 ? uni->OnLinkPrefixLength : -1;
      if (!a.loopback) a.broadcast = DirectedBroadcast(bytes, uni->OnLinkPrefixLength);
      out.push_back(std::move(a));
    }
  }
  return out;
}

}  // namespace zorulua
