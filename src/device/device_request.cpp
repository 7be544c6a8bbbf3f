// Placeholder until the request channel lands.
#include "device/device_request.h"

namespace zorulua {
bool IsDottedIpv4(const std::string&) { return false; }
std::string DeviceRequest(const SharedText&, const std::string&, const std::string&,
                          const DeviceChannel&) { return kTimeoutReply; }
}  // namespace zorulua
