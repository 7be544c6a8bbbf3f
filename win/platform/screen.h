// Where windows may go and how big a 96-DPI figure is on the monitor they are on. Every pixel
// figure of the windows is written at 96 DPI and scaled here; every window is kept inside
// the work area of the monitor it belongs to.
#pragma once
#include <windows.h>

namespace zorulua {

// The DPI of the monitor the window is on (96 when the system cannot say).
UINT WindowDpi(HWND hwnd);
// The DPI of the monitor that holds the point (for windows not created yet).
UINT PointDpi(POINT pt);
// px at 96 DPI, at dpi.
inline int ScaleForDpi(int px, UINT dpi) { return MulDiv(px, static_cast<int>(dpi), 96); }

// The work area (screen less the taskbar) of the monitor nearest to the window, or to the
// point for a window not created yet.
RECT WorkAreaOf(HWND hwnd);
RECT WorkAreaAt(POINT pt);

// rect moved (and, where it is larger, shrunk) to lie inside area; its size is kept where it
// fits.
RECT FitInside(RECT rect, const RECT& area);

// For a change of the displays (a monitor unplugged, the resolution lowered): a window that
// no longer lies inside the work area of the monitor nearest to it is moved back in, its size
// kept; topSlack pixels of it may stay above the area's top, as the toolbar's 7 do. True when
// it moved.
bool KeepInsideWorkArea(HWND hwnd, int topSlack = 0);

}  // namespace zorulua
