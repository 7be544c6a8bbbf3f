// Placeholder until the script commands land.
#include "device/script_commands.h"

namespace zorulua {
void RunScript(AppState&, FrontEnd&, const DeviceChannel&) {}
void StopScript(AppState&, FrontEnd&, const DeviceChannel&) {}
bool SendScript(AppState&, FrontEnd&, const DeviceChannel&) { return false; }
bool CheckSyntax(AppState&, FrontEnd&, const std::string&, const DeviceChannel&) { return false; }
}  // namespace zorulua
