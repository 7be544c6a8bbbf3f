// The baseline of the click benchmark: a blank Win32 program with one push button that, on
// each click, connects to ADDRESS:PORT, sends one small HTTP request and closes. The click
// reaches it through the same input path as the toolbar's (X, Wine, the message loop), so
// what the toolbar spends beyond this is its own.
// Usage: blank_click.exe ADDRESS PORT
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <string>

namespace {

sockaddr_in gTarget{};

void SendOne() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  if (connect(s, reinterpret_cast<const sockaddr*>(&gTarget), sizeof gTarget) == 0) {
    const char request[] = "POST /click HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    send(s, request, sizeof request - 1, 0);
    char reply[512];
    recv(s, reply, sizeof reply, 0);
  }
  closesocket(s);
}

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COMMAND && HIWORD(wp) == BN_CLICKED) {
    SendOne();
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  gTarget.sin_family = AF_INET;
  gTarget.sin_port = htons(static_cast<u_short>(std::atoi(argv[2])));
  inet_pton(AF_INET, argv[1], &gTarget.sin_addr);
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = Proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = L"blank click";
  RegisterClassW(&wc);
  HWND hwnd =
      CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"blank click", WS_POPUP | WS_VISIBLE, 400,
                      300, 265, 52, nullptr, nullptr, instance, nullptr);
  CreateWindowExW(0, L"BUTTON", L"Run", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 24, 8, 37, 40, hwnd,
                  nullptr, instance, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
