// Run and Stop: the commands behind the toolbar's first two buttons. Each runs on a worker.
#pragma once
#include "app/app_state.h"
#include "device/device_request.h"
#include "device/front_end.h"
#include "device/run_session.h"

namespace zorulua {

// The phone is the session's; the script path, the PC's address and the log port come from
// the state record. A successful Run hands the run to the session and starts its monitor.
void RunScript(AppState& state, RunSession& session, FrontEnd& ui,
               const DeviceChannel& channel = {});
void StopScript(RunSession& session, FrontEnd& ui, const DeviceChannel& channel = {});
bool SendScript(AppState& state, RunSession& session, FrontEnd& ui,
                const DeviceChannel& channel = {});
bool CheckSyntax(RunSession& session, FrontEnd& ui, const std::string& scriptText,
                 const DeviceChannel& channel = {});

}  // namespace zorulua
