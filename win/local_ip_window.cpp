#include <windows.h>

#include <string>
#include <vector>

#include "local_ip_window.h"
#include "wide.h"
#include "modal_loop.h"

namespace zorulua {
namespace {

constexpr wchar_t kClassName[] = L"zorulua.localipwindow";
constexpr int kOuterWidth = 247, kOuterHeight = 156;
constexpr int kComboId = 100, kOkId = IDOK;
constexpr wchar_t kPrompt[] = L"请选择本机IP";

struct Session {
  const std::vector<LocalAddress>* addresses = nullptr;
  HWND combo = nullptr;
  std::string chosen;
};

Session* gCreating = nullptr;

HWND Child(HWND parent, const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w,
           int h, int id) {
  HWND child = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                               GetModuleHandleW(nullptr), nullptr);
  SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)),
               FALSE);
  return child;
}

void OnCreate(HWND hwnd, Session& s) {
  // A drop-down whose edit field is read-only: it can show the prompt while no item is
  // selected, which a drop-down list cannot.
  s.combo = Child(hwnd, L"COMBOBOX", L"", CBS_DROPDOWN | WS_VSCROLL | WS_TABSTOP, 32, 24, 176,
                  24 + 160, kComboId);
  // The closed box is 24 pixels high: the field plus its 3-pixel edges.
  SendMessageW(s.combo, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), 18);
  COMBOBOXINFO info{};
  info.cbSize = sizeof info;
  if (GetComboBoxInfo(s.combo, &info) && info.hwndItem)
    SendMessageW(info.hwndItem, EM_SETREADONLY, TRUE, 0);
  for (const LocalAddress& a : *s.addresses) {
    std::string label = a.adapter.empty() ? a.ip : a.ip + "  (" + a.adapter + ")";
    SendMessageW(s.combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Widen(label).c_str()));
  }
  SendMessageW(s.combo, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  SetWindowTextW(s.combo, kPrompt);
  Child(hwnd, L"BUTTON", L"确定", BS_PUSHBUTTON | WS_TABSTOP, 36, 64, 168, 32, kOkId);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = reinterpret_cast<Session*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_CREATE:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(gCreating));
      OnCreate(hwnd, *gCreating);
      return 0;
    case WM_COMMAND:
      if (s && LOWORD(wp) == kOkId && HIWORD(wp) == BN_CLICKED) {
        LRESULT index = SendMessageW(s->combo, CB_GETCURSEL, 0, 0);
        if (index < 0 || index >= (LRESULT)s->addresses->size()) return 0;  // no choice yet
        // The item shows the adapter beside the address; the value is the address alone.
        s->chosen = (*s->addresses)[index].ip;
        DestroyWindow(hwnd);
      }
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

std::string RunLocalIpWindowModal(HWND owner) {
  return RunLocalIpWindowModal(owner, LocalAddressList());
}

std::string RunLocalIpWindowModal(HWND owner, const std::vector<LocalAddress>& addresses) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  EnsureDialogClass(kClassName, WindowProc);
  Session session;
  session.addresses = &addresses;
  int x = (GetSystemMetrics(SM_CXSCREEN) - kOuterWidth) / 2;
  int y = (GetSystemMetrics(SM_CYSCREEN) - kOuterHeight) / 2;
  gCreating = &session;
  HWND hwnd =
      CreateWindowExW(WS_EX_TOPMOST, kClassName, kPrompt, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU,
                      x, y, kOuterWidth, kOuterHeight, owner, nullptr, instance, nullptr);
  gCreating = nullptr;
  if (!hwnd) return "";
  RunModalLoop(hwnd, owner, true);
  return session.chosen;
}

}  // namespace zorulua
