// Placeholder until the device window lands.
#include "device_window.h"

namespace zorulua {
void RunDeviceWindowModal(HWND, AppState&, FrontEnd&) {}
}  // namespace zorulua
