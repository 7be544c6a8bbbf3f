// Driving this process's own windows in tests under Wine: serving the test thread's messages
// while waiting, finding a window (other test programs show theirs on the same display),
// reading texts, list cells and the clipboard, and pressing and clicking. Every wait is
// bounded.
#pragma once
#include <windows.h>
#include <commctrl.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "support/wait.h"
#include "platform/wide.h"

namespace testsupport {

using zorulua::Narrow;
using zorulua::Widen;

inline void PumpOnce() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Serves this thread's messages until done() holds or the time is up; returns done(). For a
// wait on windows that another thread serves, WaitFor (support/wait.h) is the one.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    PumpOnce();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

// A top-level window of this process with class cls and, when given, that title.
inline HWND FindOwnWindow(const wchar_t* cls, const wchar_t* title) {
  for (HWND w = FindWindowExW(nullptr, nullptr, cls, title); w;
       w = FindWindowExW(nullptr, w, cls, title)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == GetCurrentProcessId()) return w;
  }
  return nullptr;
}

// Waits, without serving messages (the window's own thread runs its loop, often a modal
// one), until such a window is shown; nullptr when none came.
inline HWND WaitForWindow(const wchar_t* cls, const wchar_t* title, int timeoutMs = 10000) {
  HWND found = nullptr;
  WaitFor(
      [&] {
        found = FindOwnWindow(cls, title);
        return found != nullptr && IsWindowVisible(found);
      },
      std::chrono::milliseconds(timeoutMs));
  return found && IsWindowVisible(found) ? found : nullptr;
}

// The window's text, read with WM_GETTEXT (works across threads of the process).
inline std::string WindowTitle(HWND hwnd) {
  std::wstring w(GetWindowTextLengthW(hwnd) + 1, L'\0');
  w.resize(GetWindowTextW(hwnd, w.data(), static_cast<int>(w.size())));
  return Narrow(w);
}

inline std::string ClassOf(HWND hwnd) {
  wchar_t name[256] = {};
  GetClassNameW(hwnd, name, 256);
  return Narrow(name);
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
  return Narrow(buffer);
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
  WaitFor([&] { return (box = FindOwnWindow(L"#32770", title)) != nullptr; }, timeout);
  return box;
}

inline std::string MessageBoxText(HWND box) { return WindowTitle(GetDlgItem(box, 0xFFFF)); }

inline void DismissMessageBox(HWND box) { PostMessageW(box, WM_COMMAND, IDOK, 0); }

// The clipboard's Unicode text; "<none>" when it holds none.
inline std::string ClipboardUnicodeText() {
  std::string out = "<none>";
  for (int i = 0; i < 50 && !OpenClipboard(nullptr); ++i) Sleep(20);
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      out = Narrow(p);
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

inline void PutClipboardText(const std::wstring& text) {
  for (int i = 0; i < 50 && !OpenClipboard(nullptr); ++i) Sleep(20);
  EmptyClipboard();
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  memcpy(GlobalLock(h), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(h);
  SetClipboardData(CF_UNICODETEXT, h);
  CloseClipboard();
}

}  // namespace testsupport
