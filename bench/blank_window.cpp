// The baseline of bench/toolbar_idle.sh: a blank Win32 program, one plain window and its
// message loop, nothing else. Whatever the toolbar uses idle beyond this is the toolbar's.
// With the argument "track" it also asks to hear when the pointer leaves it
// (TrackMouseEvent), as anything with a hover look must: that shows what the system itself
// spends on that while the pointer rests on the window.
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
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"blank window", WS_OVERLAPPEDWINDOW, 100, 100,
                              320, 200, nullptr, nullptr, instance, nullptr);
  ShowWindow(hwnd, show);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
