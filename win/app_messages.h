// The private window messages of the Windows front-end, in one place so that no two of
// them share a number on the same window. (The UI task queue's hidden window keeps its own
// WM_APP + 1; nothing here goes to that window.)
#pragma once
#include <windows.h>

namespace zorulua {

// Kit host: a button's disabled state changed on another thread; re-apply and redraw.
inline constexpr UINT kKitRefreshMessage = WM_APP + 16;

// Output window: lines from other threads wait in its batch.
inline constexpr UINT kOutputFlushMessage = WM_APP + 20;
// The output window's save dialog (to its hook's child window): the dialog is ready to be
// placed.
inline constexpr UINT kPlaceSaveDialogMessage = WM_APP + 21;

// Device window: replies from its socket wait in its batch.
inline constexpr UINT kDeviceRepliesMessage = WM_APP + 30;

}  // namespace zorulua
