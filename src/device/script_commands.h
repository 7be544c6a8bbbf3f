// Run and Stop: the commands behind the toolbar's first two buttons. Each runs on a worker.
#pragma once
#include "app/app_state.h"
#include "device/device_request.h"
#include "device/front_end.h"

namespace zorulua {

void RunScript(AppState& state, FrontEnd& ui, const DeviceChannel& channel = {});
void StopScript(AppState& state, FrontEnd& ui, const DeviceChannel& channel = {});
bool SendScript(AppState& state, FrontEnd& ui, const DeviceChannel& channel = {});
bool CheckSyntax(AppState& state, FrontEnd& ui, const std::string& scriptText,
                 const DeviceChannel& channel = {});

}  // namespace zorulua
