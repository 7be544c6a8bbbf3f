// Placeholder until the local-address window lands.
#include "local_ip_window.h"

namespace zorulua {
std::string RunLocalIpWindowModal(HWND) { return ""; }
}  // namespace zorulua
