// From an error in the output window to its line: a double-click on a line that names the
// last Run's script as "<file>.lua:<line>" opens the editor there.
#pragma once
#include <windows.h>

#include <string>

#include "app/app_state.h"

namespace zorulua {

// The whole output line (between CR LFs, however the box wraps it) that holds the
// character at index, UTF-8.
std::string OutputLineAt(HWND box, DWORD index);
// Called from the box's WM_LBUTTONDBLCLK after the box has handled it (so its selection
// is the word under the pointer). True when the editor was asked to open the line.
bool JumpToScriptLine(HWND box, AppState* state);

}  // namespace zorulua
