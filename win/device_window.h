// The window "选择设备": finds phones by broadcast and lets the user choose one.
#pragma once
#include <windows.h>

#include "app/app_state.h"
#include "phone/front_end.h"
#include "phone/phone_group.h"
#include "phone/run_session.h"

namespace zorulua {

// Shows the device window modally over owner; returns when it has closed. On "确定" with an
// address: deviceIp set, one run-state poll of runSession on a worker, "设备" saved. Each row
// has a check box: the ticked rows with the box's address become the group, saved as
// "设备组" and handed to `group` (which then polls its phones instead); with none ticked the
// group is the one phone and a saved "设备组" is emptied.
void RunDeviceWindowModal(HWND owner, AppState& state, RunSession& runSession, FrontEnd& ui,
                          PhoneGroup* group = nullptr);

}  // namespace zorulua
