// The Script button: the open-file dialog "选择脚本文件". Runs on a worker.
#pragma once
#include "app/app_state.h"
#include "phone/front_end.h"

namespace zorulua {

// A confirmed choice goes into "脚本"; when the file cannot be written, `out` (when given)
// gets a notice that says so.
void SelectScriptFile(AppState& state, FrontEnd* out = nullptr);

}  // namespace zorulua
