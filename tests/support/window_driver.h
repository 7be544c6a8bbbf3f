// Helpers for driving this process's own windows from a second thread while the test's main
// thread runs a modal window: find, measure, read and press, every wait bounded.
#pragma once
#include <windows.h>
#include <commctrl.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "wide.h"

namespace testsupport {

inline std::string Utf8(std::wstring_view w) { return zorulua::Narrow(w); }
inline std::wstring Wide(std::string_view s) { return zorulua::Widen(s); }

// Bounded wait until done() holds, polling every 10 ms.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A top-level window of this process with that class and title (other test programs may
// show theirs on the same display at the same time).
inline HWND FindOwnWindow(const wchar_t* cls, const wchar_t* title) {
  for (HWND w = FindWindowExW(nullptr, nullptr, cls, title); w;
       w = FindWindowExW(nullptr, w, cls, title)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == GetCurrentProcessId()) return w;
  }
  return nullptr;
}

inline HWND WaitWindow(const wchar_t* cls, const wchar_t* title) {
  HWND found = nullptr;
  Eventually([&] {
    found = FindOwnWindow(cls, title);
    return found != nullptr && IsWindowVisible(found);
  });
  return found;
}

// Text of a window, read with WM_GETTEXT (works across threads of the process).
inline std::string Text(HWND hwnd) {
  wchar_t buffer[512] = {};
  SendMessageW(hwnd, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buffer));
  return Utf8(buffer);
}

// A child's rectangle in its parent's client coordinates.
inline RECT ChildRect(HWND child) {
  RECT r;
  GetWindowRect(child, &r);
  MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

inline SIZE OuterSize(HWND hwnd) {
  RECT r;
  GetWindowRect(hwnd, &r);
  return {r.right - r.left, r.bottom - r.top};
}

inline std::string ListCell(HWND list, int row, int column) {
  wchar_t buffer[256] = {};
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = buffer;
  item.cchTextMax = 256;
  SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
  return Utf8(buffer);
}

// A left click at a point of the window's client area, as posted mouse messages.
inline void PostClick(HWND hwnd, int x, int y) {
  PostMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
  PostMessageW(hwnd, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
}

inline void ClickListRow(HWND list, int row) {
  RECT r{};
  r.left = LVIR_LABEL;
  SendMessageW(list, LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(&r));
  PostClick(list, r.left + 5, (r.top + r.bottom) / 2);
}

inline void PressButton(HWND button) { PostMessageW(button, BM_CLICK, 0, 0); }

// The message box titled title, its text, and a press on its OK.
inline HWND WaitMessageBox(const wchar_t* title,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  HWND box = nullptr;
  Eventually([&] { return (box = FindOwnWindow(L"#32770", title)) != nullptr; }, timeout);
  return box;
}

inline std::string MessageBoxText(HWND box) { return Text(GetDlgItem(box, 0xFFFF)); }

inline void DismissMessageBox(HWND box) { PostMessageW(box, WM_COMMAND, IDOK, 0); }

}  // namespace testsupport
