// The private window messages of the Windows front-end, in one place so that no two of
// them share a number on the same window.
#pragma once
#include <windows.h>

namespace zorulua {

// The UI task queue's hidden window: tasks are waiting.
inline constexpr UINT kUiTaskWakeMessage = WM_APP + 1;

// Kit host: a button's disabled state changed on another thread; re-apply and redraw.
inline constexpr UINT kKitRefreshMessage = WM_APP + 16;
// Kit host: the thread is idle after the host came up; its tip window may be made now.
inline constexpr UINT kKitTipsMessage = WM_APP + 17;

// Toolbar: its window has been shown; the start-up's steps that nothing shown waits for.
inline constexpr UINT kToolbarShownMessage = WM_APP + 18;

// Output window: lines from other threads wait in its batch.
inline constexpr UINT kOutputFlushMessage = WM_APP + 20;

// A file dialog's hook: the dialog has finished its start-up; place it now.
inline constexpr UINT kPlaceFileDialogMessage = WM_APP + 30;

// Device window: replies from its socket wait in its batch.
inline constexpr UINT kDeviceRepliesMessage = WM_APP + 31;

}  // namespace zorulua
