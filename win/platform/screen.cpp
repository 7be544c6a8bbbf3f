#include "platform/screen.h"

#include <algorithm>

namespace zorulua {

namespace {

// GetDpiForWindow and GetDpiForMonitor exist only from Windows 10 / 8.1 on: looked up, so the
// program still starts on Windows 7.
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);

UINT MonitorDpi(HMONITOR monitor) {
  static const auto fn = reinterpret_cast<GetDpiForMonitorFn>(
      reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"shcore.dll"), "GetDpiForMonitor")));
  UINT x = 0, y = 0;
  if (fn && monitor && SUCCEEDED(fn(monitor, 0 /* MDT_EFFECTIVE_DPI */, &x, &y)) && x) return x;
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

}  // namespace

UINT WindowDpi(HWND hwnd) {
  static const auto fn = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (fn && hwnd) {
    const UINT dpi = fn(hwnd);
    if (dpi) return dpi;
  }
  return MonitorDpi(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
}

UINT PointDpi(POINT pt) { return MonitorDpi(MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST)); }

namespace {

RECT WorkAreaOfMonitor(HMONITOR monitor) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (monitor && GetMonitorInfoW(monitor, &info)) return info.rcWork;
  RECT area{};
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) {
    area = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }
  return area;
}

}  // namespace

RECT WorkAreaOf(HWND hwnd) {
  return WorkAreaOfMonitor(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
}

RECT WorkAreaAt(POINT pt) {
  return WorkAreaOfMonitor(MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST));
}

RECT FitInside(RECT rect, const RECT& area) {
  const LONG width = std::min(rect.right - rect.left, area.right - area.left);
  const LONG height = std::min(rect.bottom - rect.top, area.bottom - area.top);
  LONG left = std::clamp(rect.left, area.left, area.right - width);
  LONG top = std::clamp(rect.top, area.top, area.bottom - height);
  return {left, top, left + width, top + height};
}

bool KeepInsideWorkArea(HWND hwnd, int topSlack) {
  RECT r;
  if (!GetWindowRect(hwnd, &r)) return false;
  const RECT area = WorkAreaOf(hwnd);
  const LONG width = r.right - r.left, height = r.bottom - r.top;
  const LONG left = std::clamp(r.left, area.left, std::max(area.left, area.right - width));
  const LONG top =
      std::clamp(r.top, area.top - topSlack, std::max(area.top - topSlack, area.bottom - height));
  if (left == r.left && top == r.top) return false;
  SetWindowPos(hwnd, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  return true;
}

}  // namespace zorulua
