// The program's icon (resources/zorulua.ico) for any window that shows it: title bars, the
// taskbar, Alt+Tab.
#pragma once
#include <windows.h>

namespace zorulua {

// The icon drawn at size x size pixels (the nearest picture of the icon, scaled when none
// has that size). Loaded once per size and shared: never destroy it. nullptr when the
// program carries no icon.
HICON ProgramIcon(int size);

// Gives the window the icon at the sizes its DPI asks for (WM_SETICON, big and small).
void SetProgramIcon(HWND hwnd);

}  // namespace zorulua
