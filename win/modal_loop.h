// A window of our own shown modally: the owner is disabled and a message loop runs until the
// window is gone. A WM_QUIT met meanwhile is put back for the outer loop.
#pragma once
#include <windows.h>

namespace zorulua {

void RunModalLoop(HWND hwnd, HWND owner, bool bringToFront);

}  // namespace zorulua
