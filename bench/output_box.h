// The toolbar's output window's box, found and read from another process: for the
// benchmarks that time when a line is shown there. Windows only.
#pragma once
#include <windows.h>

#include <string>

#include "controls/log_view.h"
#include "window_probe.h"

namespace bench {

inline BOOL CALLBACK FindOutputWindow(HWND hwnd, LPARAM lp) {
  wchar_t title[128] = {};
  GetWindowTextW(hwnd, title, 128);
  if (std::wstring(title).rfind(L"输出窗口", 0) == 0) {
    *reinterpret_cast<HWND*>(lp) = hwnd;
    return FALSE;
  }
  return TRUE;
}

// nullptr while the toolbar has not opened its output window.
inline HWND OutputBox() {
  HWND window = nullptr;
  EnumWindows(FindOutputWindow, reinterpret_cast<LPARAM>(&window));
  return window ? FindWindowExW(window, nullptr, zorulua::kLogViewClass, nullptr) : nullptr;
}

inline std::wstring BoxText(HWND box) {
  const Asked length = AskWindow(box, WM_GETTEXTLENGTH, 0, 0, 20000);
  std::wstring text(length.result + 1, L'\0');
  DWORD_PTR got = 0;
  SendMessageTimeoutW(box, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                      SMTO_NORMAL, 20000, &got);
  text.resize(got);
  return text;
}

}  // namespace bench
