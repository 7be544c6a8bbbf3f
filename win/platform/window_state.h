// How every window of the front-end keeps its state: the record it was created with
// (CreateWindowEx's last argument) is stored in GWLP_USERDATA at WM_NCCREATE, the first
// message it gets, and read back from there for every later one.
#pragma once
#include <windows.h>

namespace zorulua {

// The window's record for this message, or nullptr (messages before WM_NCCREATE, or after
// ForgetWindowState).
template <typename T>
T* WindowStateOf(HWND hwnd, UINT msg, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* state = static_cast<T*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    return state;
  }
  return reinterpret_cast<T*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

// From WM_NCDESTROY on the window no longer reaches its record.
inline void ForgetWindowState(HWND hwnd) { SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0); }

}  // namespace zorulua
