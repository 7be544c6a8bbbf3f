// Keeps Run and Stop in step with the phone by asking "is_running".
#pragma once
#include "app/app_state.h"
#include "device/device_request.h"
#include "device/front_end.h"

namespace zorulua {

// One question and its effects on the buttons (and, when the loop is active, the line
// "脚本运行结束").
void PollRunState(AppState& state, FrontEnd& ui, const DeviceChannel& channel = {});
// The loop: polls every 1000 ms while monitorActive; monitorFinished false while it runs.
void RunStateMonitor(AppState& state, FrontEnd& ui, const DeviceChannel& channel = {});

// RunStateMonitor in two steps, so that RunScript can take the new loop's generation before
// its thread starts: from then on a former loop no longer acts.
unsigned BeginRunStateMonitor(AppState& state);
void RunStateMonitorLoop(AppState& state, FrontEnd& ui, const DeviceChannel& channel,
                         unsigned generation);

}  // namespace zorulua
