// Small windows of our own shown modally: their class, and the loop that runs while they are
// open (the owner disabled; a WM_QUIT met meanwhile is put back for the outer loop).
#pragma once
#include <windows.h>

namespace zorulua {

// Registers a dialog-like class (arrow cursor, button-face background) once per process.
void EnsureDialogClass(const wchar_t* className, WNDPROC proc);

void RunModalLoop(HWND hwnd, HWND owner, bool bringToFront);

}  // namespace zorulua
