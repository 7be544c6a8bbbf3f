// Placeholder until the run-state monitor lands.
#include "device/run_state_monitor.h"

namespace zorulua {
void PollRunState(AppState&, FrontEnd&, const DeviceChannel&) {}
void RunStateMonitor(AppState& state, FrontEnd&, const DeviceChannel&) { state.monitorFinished = true; }
}  // namespace zorulua
