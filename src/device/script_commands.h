// Run and Stop: the commands behind the toolbar's first two buttons. Each runs on a worker.
#pragma once
#include "app/app_state.h"
#include "device/device_request.h"
#include "device/front_end.h"
#include "device/packaging.h"

namespace zorulua {

void RunScript(AppState& state, FrontEnd& ui, const DeviceChannel& channel = {});
void StopScript(AppState& state, FrontEnd& ui, const DeviceChannel& channel = {});
bool SendScript(AppState& state, FrontEnd& ui, const DeviceChannel& channel = {});
// Sends the package's "check_syntax" body; a failure's detail names the file's own line.
bool CheckSyntax(AppState& state, FrontEnd& ui, const ScriptPackage& package,
                 const DeviceChannel& channel = {});

}  // namespace zorulua
