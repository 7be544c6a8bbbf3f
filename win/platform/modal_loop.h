// Small windows of our own shown modally (the local-address and device windows) and the
// file dialogs: their class, their controls and font at the window's DPI, the loop that
// runs while they are open (the owner disabled; a WM_QUIT met meanwhile is put back for
// the outer loop), and where they open.
#pragma once
#include <windows.h>
#include <commdlg.h>

#include "platform/handles.h"

namespace zorulua {

// Registers a dialog-like class (arrow cursor, button-face background, the program's icon)
// once per process.
void EnsureDialogClass(const wchar_t* className, WNDPROC proc);

// The dialog font (the system's message font) at dpi.
UniqueFont DialogFont(UINT dpi);

// A child control at a place given in 96-DPI client pixels, scaled to dpi, in font.
HWND CreateChild(HWND parent, const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y,
                 int width, int height, int id, HFONT font, UINT dpi, DWORD exStyle = 0);

// Where a window of the given outer size (96-DPI figures) opens: centred on the work area
// of the monitor that holds the owner (the primary monitor without one), and kept inside
// it. The size comes back scaled to that monitor's DPI.
RECT CentredPlace(HWND owner, int width96, int height96);

// Shows hwnd, puts the focus on its first control (focus looks hidden until the keyboard is
// used), and runs its messages until it is destroyed. Keyboard as in dialogs: Tab moves,
// Enter presses the default button, Esc sends WM_COMMAND IDCANCEL (which the window takes
// as its close box).
void RunModalLoop(HWND hwnd, HWND owner, bool bringToFront);

// An owner for a modal window that must not be kept above other programs: a window owned by
// the always-on-top toolbar would be always on top with it. It is hidden, lies over the
// toolbar (so the window opens on the toolbar's monitor) and keeps the toolbar disabled
// while it lives, as a modal owner would be.
class StandInOwner {
 public:
  explicit StandInOwner(HWND toolbar);
  ~StandInOwner();
  StandInOwner(const StandInOwner&) = delete;
  StandInOwner& operator=(const StandInOwner&) = delete;
  HWND get() const { return window_; }

 private:
  HWND toolbar_;
  HWND window_ = nullptr;
};

// The file dialogs' hook (OPENFILENAMEW::lpfnHook, with OFN_ENABLEHOOK | OFN_EXPLORER |
// OFN_ENABLESIZING): places the dialog at the size lCustData gives, MAKELONG(width, height)
// in 96-DPI pixels, centred on the primary monitor and inside its work area, above the
// always-on-top windows.
UINT_PTR CALLBACK CentredFileDialogHook(HWND child, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace zorulua
