// The window "选择设备": finds phones by broadcast and lets the user choose one.
#pragma once
#include <windows.h>

#include "app/app_state.h"
#include "device/front_end.h"
#include "device/run_session.h"

namespace zorulua {

// Shows the device window modally over owner; returns when it has closed. On "确定" with an
// address: deviceIp set, one run-state poll of runSession on a worker, "设备" saved.
void RunDeviceWindowModal(HWND owner, AppState& state, RunSession& runSession, FrontEnd& ui);

}  // namespace zorulua
