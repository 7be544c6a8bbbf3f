// The Script button: the open-file dialog "选择脚本文件". Runs on a worker.
#pragma once
#include "app/app_state.h"

namespace zorulua {

void SelectScriptFile(AppState& state);

}  // namespace zorulua
