// Small helpers for tests that drive real windows under Wine: pumping the test thread's
// messages while waiting, UTF-8/UTF-16 at the edges, reading titles and the clipboard.
#pragma once
#include <windows.h>

#include <chrono>
#include <cwchar>
#include <functional>
#include <string>
#include <thread>

#include "wide.h"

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

// Serves this thread's messages until done() holds or the time is up; returns done().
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

inline std::string WindowTitle(HWND hwnd) {
  std::wstring w(GetWindowTextLengthW(hwnd) + 1, L'\0');
  w.resize(GetWindowTextW(hwnd, w.data(), (int)w.size()));
  return Narrow(w);
}

inline std::string ClassOf(HWND hwnd) {
  wchar_t name[256] = {};
  GetClassNameW(hwnd, name, 256);
  return Narrow(name);
}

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

// Waits for a top-level window of this process with class cls (and title, when given):
// other test programs run beside this one and may show the same dialog or menu.
inline HWND WaitForWindow(const wchar_t* cls, const wchar_t* title, int timeoutMs = 10000) {
  struct Query {
    const wchar_t* cls;
    const wchar_t* title;
    HWND found;
  };
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    Query q{cls, title, nullptr};
    EnumWindows(
        [](HWND hwnd, LPARAM lp) -> BOOL {
          auto* query = reinterpret_cast<Query*>(lp);
          DWORD pid = 0;
          GetWindowThreadProcessId(hwnd, &pid);
          if (pid != GetCurrentProcessId()) return TRUE;
          wchar_t buf[512] = {};
          GetClassNameW(hwnd, buf, 512);
          if (wcscmp(buf, query->cls) != 0) return TRUE;
          if (query->title) {
            InternalGetWindowText(hwnd, buf, 512);
            if (wcscmp(buf, query->title) != 0) return TRUE;
          }
          query->found = hwnd;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&q));
    if (q.found) return q.found;
    Sleep(10);
  }
  return nullptr;
}

}  // namespace testsupport
