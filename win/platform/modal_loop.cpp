#include "platform/modal_loop.h"

#include "platform/app_messages.h"
#include "platform/program_icon.h"
#include "platform/screen.h"

namespace zorulua {

void EnsureDialogClass(const wchar_t* className, WNDPROC proc) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  if (GetClassInfoExW(instance, className, &wc)) return;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = className;
  wc.hIcon = ProgramIcon(GetSystemMetrics(SM_CXICON));
  wc.hIconSm = ProgramIcon(GetSystemMetrics(SM_CXSMICON));
  RegisterClassExW(&wc);
}

UniqueFont DialogFont(UINT dpi) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  LOGFONTW font{};
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
    font = metrics.lfMessageFont;
  } else {
    GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font);
  }
  // The system gives the font at the primary monitor's DPI.
  WindowDC screen(nullptr);
  const int systemDpi = GetDeviceCaps(screen.get(), LOGPIXELSY);
  if (systemDpi > 0 && static_cast<UINT>(systemDpi) != dpi)
    font.lfHeight = MulDiv(font.lfHeight, static_cast<int>(dpi), systemDpi);
  return UniqueFont(CreateFontIndirectW(&font));
}

HWND CreateChild(HWND parent, const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y,
                 int width, int height, int id, HFONT font, UINT dpi, DWORD exStyle) {
  HWND child = CreateWindowExW(
      exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, ScaleForDpi(x, dpi), ScaleForDpi(y, dpi),
      ScaleForDpi(width, dpi), ScaleForDpi(height, dpi), parent,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  if (child && font) SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return child;
}

RECT CentredPlace(HWND owner, int width96, int height96) {
  RECT area;
  if (owner) {
    area = WorkAreaOf(owner);
  } else {
    area = WorkAreaAt(POINT{0, 0});  // the primary monitor holds the origin
  }
  const UINT dpi = PointDpi(POINT{(area.left + area.right) / 2, (area.top + area.bottom) / 2});
  const int width = ScaleForDpi(width96, dpi), height = ScaleForDpi(height96, dpi);
  const int left = area.left + ((area.right - area.left) - width) / 2;
  const int top = area.top + ((area.bottom - area.top) - height) / 2;
  return FitInside(RECT{left, top, left + width, top + height}, area);
}

void RunModalLoop(HWND hwnd, HWND owner, bool bringToFront) {
  if (owner) EnableWindow(owner, FALSE);
  ShowWindow(hwnd, SW_SHOW);
  if (bringToFront) SetForegroundWindow(hwnd);
  // As a dialog does: the first control takes the keys, and its focus looks wait until the
  // keyboard is used (IsDialogMessage shows them on Tab, the arrows and Alt).
  // (Wine 8 keeps no UI state: there the standard controls always draw their focus.)
  SendMessageW(hwnd, WM_CHANGEUISTATE, MAKEWPARAM(UIS_SET, UISF_HIDEFOCUS | UISF_HIDEACCEL), 0);
  if (HWND first = GetNextDlgTabItem(hwnd, nullptr, FALSE)) SetFocus(first);
  MSG msg;
  while (IsWindow(hwnd)) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) {
      if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (IsDialogMessageW(hwnd, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (IsWindow(hwnd)) DestroyWindow(hwnd);
  if (owner) {
    EnableWindow(owner, TRUE);
    SetActiveWindow(owner);
  }
}

namespace {

constexpr wchar_t kStandInClass[] = L"zorulua.standinowner";

}  // namespace

StandInOwner::StandInOwner(HWND toolbar) : toolbar_(toolbar) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  if (!GetClassInfoW(instance, kStandInClass, &wc)) {
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = instance;
    wc.lpszClassName = kStandInClass;
    RegisterClassW(&wc);
  }
  RECT r{};
  if (toolbar) GetWindowRect(toolbar, &r);
  // Never shown; a tool window, so that it would not get a taskbar button even if it were.
  window_ =
      CreateWindowExW(WS_EX_TOOLWINDOW, kStandInClass, L"", WS_POPUP, r.left, r.top,
                      r.right - r.left, r.bottom - r.top, nullptr, nullptr, instance, nullptr);
  if (toolbar_) EnableWindow(toolbar_, FALSE);
}

StandInOwner::~StandInOwner() {
  if (toolbar_) EnableWindow(toolbar_, TRUE);
  // The modal loop handed the activation back to its owner, the stand-in: the toolbar takes
  // it, as it would have without one.
  if (toolbar_ && window_ && GetActiveWindow() == window_) SetActiveWindow(toolbar_);
  if (window_) DestroyWindow(window_);
}

UINT_PTR CALLBACK CentredFileDialogHook(HWND child, UINT msg, WPARAM, LPARAM lp) {
  // The hook gets the dialog's inner child; the window the user sees is its parent. The
  // move waits for a message posted at the end of the dialog's start-up: sized any earlier,
  // the dialog would not lay its controls out again for the new size.
  if (msg == WM_INITDIALOG) {
    SetWindowLongPtrW(child, GWLP_USERDATA, reinterpret_cast<OPENFILENAMEW*>(lp)->lCustData);
  } else if (msg == WM_NOTIFY && reinterpret_cast<NMHDR*>(lp)->code == CDN_INITDONE) {
    PostMessageW(child, kPlaceFileDialogMessage, 0, 0);
  } else if (msg == kPlaceFileDialogMessage) {
    const auto size = static_cast<DWORD>(GetWindowLongPtrW(child, GWLP_USERDATA));
    const RECT area = WorkAreaAt(POINT{0, 0});
    const UINT dpi = WindowDpi(GetParent(child));
    const int width = ScaleForDpi(LOWORD(size), dpi), height = ScaleForDpi(HIWORD(size), dpi);
    // Centred on the whole screen (truncated toward zero), then kept inside the work area.
    const int left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    const int top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    const RECT place = FitInside(RECT{left, top, left + width, top + height}, area);
    // Above the always-on-top toolbar and output window too: on a screen 768 high the
    // output window at the bottom would cover the dialog's file name and buttons.
    SetWindowPos(GetParent(child), HWND_TOPMOST, place.left, place.top, place.right - place.left,
                 place.bottom - place.top, 0);
    return 1;
  }
  return 0;
}

}  // namespace zorulua
