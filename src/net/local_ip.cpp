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
  std::vector<LocalAddress> out;
  std::vector<Ipv4Adapter> adapters = Ipv4Adapters();
  for (const std::string& ip : LocalIpList()) {
    LocalAddress entry{ip, ""};
    for (const auto& a : adapters) {
      if (a.address == ip) {
        entry.adapter = a.name;
        break;
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace zorulua
