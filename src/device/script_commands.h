// Run and Stop: the commands behind the toolbar's first two buttons. Each runs on a worker.
#pragma once
#include "app/app_state.h"
#include "device/device_request.h"
#include "device/front_end.h"
#include "device/packaging.h"
#include "device/run_session.h"

namespace zorulua {

// The phone is the session's; the script path, the PC's address and the log port come from
// the state record. A successful Run hands the run to the session and starts its monitor.
void RunScript(AppState& state, RunSession& session, FrontEnd& ui,
               const DeviceChannel& channel = {});
void StopScript(RunSession& session, FrontEnd& ui, const DeviceChannel& channel = {});
bool SendScript(AppState& state, RunSession& session, FrontEnd& ui,
                const DeviceChannel& channel = {});
// Sends the package's "check_syntax" body; a failure's detail names the file's own line.
bool CheckSyntax(RunSession& session, FrontEnd& ui, const ScriptPackage& package,
                 const DeviceChannel& channel = {});

}  // namespace zorulua
