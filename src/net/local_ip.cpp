#include "net/local_ip.h"

#include "net/adapters.h"

namespace zorulua {

std::string DottedDecimal(const unsigned char b[4]) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::string DirectedBroadcast(const unsigned char address[4], int prefixLength) {
  if (prefixLength < 0 || prefixLength > 30) return "";
  unsigned long value = (unsigned long)address[0] << 24 | (unsigned long)address[1] << 16 |
                        (unsigned long)address[2] << 8 | address[3];
  unsigned long host = prefixLength == 0 ? 0xFFFFFFFFul : (0xFFFFFFFFul >> prefixLength);
  value |= host;
  unsigned char out[4] = {(unsigned char)(value >> 24), (unsigned char)(value >> 16),
                          (unsigned char)(value >> 8), (unsigned char)value};
  return DottedDecimal(out);
}

std::vector<LocalAddress> LocalAddressList() {
  std::vector<LocalAddress> out, notUp;
  for (const Ipv4Adapter& a : Ipv4Adapters()) {
    // A phone can reach neither a loopback address nor one of an adapter that is down.
    if (a.loopback || a.address == "0.0.0.0") continue;
    (a.up ? out : notUp).push_back({a.address, a.name, a.prefixLength});
  }
  // An adapter's state is not always known for sure (Wine, in a network namespace, now and
  // then reports a working one as not up): with no adapter up, the addresses of the others
  // are still a better offer than none, which would leave the phone nowhere to post to.
  return out.empty() ? notUp : out;
}

std::vector<std::string> LocalIpList() {
  std::vector<std::string> out;
  for (const LocalAddress& a : LocalAddressList()) out.push_back(a.ip);
  return out;
}

namespace {

// The address as a number, or false for anything but dotted-decimal IPv4.
bool AddressValue(const std::string& ip, unsigned long& value) {
  unsigned long parts[4] = {};
  int part = 0, digits = 0;
  for (char c : ip) {
    if (c == '.') {
      if (digits == 0 || ++part > 3) return false;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      parts[part] = parts[part] * 10 + static_cast<unsigned long>(c - '0');
      ++digits;
    } else {
      return false;
    }
  }
  if (part != 3 || digits == 0) return false;
  value = 0;
  for (unsigned long p : parts) {
    if (p > 255) return false;
    value = value << 8 | p;
  }
  return true;
}

}  // namespace

std::string AddressFacing(const std::string& phoneIp, const std::vector<LocalAddress>& addresses,
                          const std::string& routeSource) {
  unsigned long phone = 0;
  if (!AddressValue(phoneIp, phone)) return "";
  const LocalAddress* best = nullptr;
  for (const LocalAddress& a : addresses) {
    unsigned long own = 0;
    // A /0 "subnet" holds every address and says nothing about this phone.
    if (a.prefixLength < 1 || a.prefixLength > 32 || !AddressValue(a.ip, own)) continue;
    const unsigned long mask = 0xFFFFFFFFul << (32 - a.prefixLength) & 0xFFFFFFFFul;
    if ((own & mask) == (phone & mask) && (!best || a.prefixLength > best->prefixLength)) best = &a;
  }
  if (best) return best->ip;
  for (const LocalAddress& a : addresses)
    if (a.ip == routeSource) return a.ip;
  // A phone on this PC itself (a simulator on loopback) is reached at the loopback source.
  if (!routeSource.empty() && routeSource.rfind("127.", 0) == 0) return routeSource;
  return "";
}

std::string AddressFacing(const std::string& phoneIp) {
  return AddressFacing(phoneIp, LocalAddressList(), RouteSourceAddress(phoneIp));
}

}  // namespace zorulua
