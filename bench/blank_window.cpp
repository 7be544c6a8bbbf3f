// The baseline of bench/toolbar_idle.sh: a blank Win32 program, one plain window and its
// message loop, nothing else. Whatever the toolbar uses idle beyond this is the toolbar's.
// With the argument "track" it also asks to hear when the pointer leaves it
// (TrackMouseEvent), the usual way for a hover look: that shows what the system itself
// spends on that while the pointer rests on the window. With "title=TEXT" (the whole rest of
// the command line) the window is titled TEXT: it then stands in for an editor showing a
// script, for the click benchmark.
#include <windows.h>

#include <cwchar>

namespace {

bool gTrack = false;
bool gTracking = false;

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_MOUSEMOVE && gTrack && !gTracking) {
    TRACKMOUSEEVENT tme{sizeof(tme), TME_LEAVE, hwnd, 0};
    gTracking = TrackMouseEvent(&tme) != FALSE;
  }
  if (msg == WM_MOUSELEAVE) gTracking = false;
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandLine, int show) {
  gTrack = commandLine && wcsstr(commandLine, L"track") != nullptr;
  WNDCLASSW wc{};
  wc.lpfnWndProc = Proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = L"blank";
  RegisterClassW(&wc);
  const wchar_t* titled = commandLine ? wcsstr(commandLine, L"title=") : nullptr;
  const wchar_t* title = titled ? titled + 6 : L"blank window";
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW, 100, 100, 320, 200,
                              nullptr, nullptr, instance, nullptr);
  ShowWindow(hwnd, show);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
