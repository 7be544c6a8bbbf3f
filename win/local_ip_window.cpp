#include "local_ip_window.h"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/modal_loop.h"
#include "platform/screen.h"
#include "platform/wide.h"
#include "platform/window_state.h"

namespace zorulua {
namespace {

constexpr wchar_t kClassName[] = L"zorulua.localipwindow";
constexpr int kOuterWidth = 247, kOuterHeight = 156;  // 96-DPI figures, like every place here
constexpr int kComboId = 100, kOkId = IDOK;
constexpr wchar_t kPrompt[] = L"请选择本机IP";

struct Session {
  const std::vector<LocalAddress>* addresses = nullptr;
  std::string preselected;
  HWND combo = nullptr;
  UniqueFont font;
  std::string chosen;
};

void CreateControls(HWND hwnd, Session& s) {
  const UINT dpi = WindowDpi(hwnd);
  s.font = DialogFont(dpi);
  // A drop-down whose edit field is read-only: it can show the prompt while no item is
  // selected, which a drop-down list cannot.
  s.combo = CreateChild(hwnd, L"COMBOBOX", L"", CBS_DROPDOWN | WS_VSCROLL | WS_TABSTOP, 32, 24, 176,
                        24 + 160, kComboId, s.font.get(), dpi);
  // The closed box is 24 pixels high: the field plus its 3-pixel edges.
  SendMessageW(s.combo, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), ScaleForDpi(18, dpi));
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
  for (std::size_t i = 0; i < s.addresses->size(); ++i)
    if (!s.preselected.empty() && (*s.addresses)[i].ip == s.preselected) {
      SendMessageW(s.combo, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
      break;
    }
  // The default button: Enter presses it wherever the focus is.
  CreateChild(hwnd, L"BUTTON", L"确定", BS_DEFPUSHBUTTON | WS_TABSTOP, 36, 64, 168, 32, kOkId,
              s.font.get(), dpi);
}

void Choose(HWND hwnd, Session& s) {
  LRESULT index = SendMessageW(s.combo, CB_GETCURSEL, 0, 0);
  if (index < 0 || index >= static_cast<LRESULT>(s.addresses->size())) return;  // no choice yet
  // The item shows the adapter beside the address; the value is the address alone.
  s.chosen = (*s.addresses)[static_cast<std::size_t>(index)].ip;
  DestroyWindow(hwnd);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Session* s = WindowStateOf<Session>(hwnd, msg, lp);
  if (!s) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_CREATE:
      CreateControls(hwnd, *s);
      return 0;
    case WM_COMMAND:
      if (LOWORD(wp) == kOkId && HIWORD(wp) == BN_CLICKED) Choose(hwnd, *s);
      // Esc, as the close box.
      if (LOWORD(wp) == IDCANCEL) DestroyWindow(hwnd);
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: the controls again from their 96-DPI places.
      const RECT& r = *reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      const LRESULT selected = SendMessageW(s->combo, CB_GETCURSEL, 0, 0);
      HWND ok = GetDlgItem(hwnd, kOkId);
      DestroyWindow(s->combo);
      if (ok) DestroyWindow(ok);
      CreateControls(hwnd, *s);
      if (selected >= 0) SendMessageW(s->combo, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
      SetFocus(s->combo);
      return 0;
    }
    case WM_NCDESTROY:
      ForgetWindowState(hwnd);
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

std::string RunLocalIpWindowModal(HWND owner) {
  return RunLocalIpWindowModal(owner, LocalAddressList());
}

std::string RunLocalIpWindowModal(HWND owner, const std::vector<LocalAddress>& addresses,
                                  const std::string& preselected) {
  EnsureDialogClass(kClassName, WindowProc);
  Session session;
  session.addresses = &addresses;
  session.preselected = preselected;
  // On the toolbar's monitor, inside its work area.
  const RECT place = CentredPlace(owner, kOuterWidth, kOuterHeight);
  HWND hwnd =
      CreateWindowExW(WS_EX_TOPMOST, kClassName, kPrompt, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU,
                      place.left, place.top, place.right - place.left, place.bottom - place.top,
                      owner, nullptr, GetModuleHandleW(nullptr), &session);
  if (!hwnd) return "";
  RunModalLoop(hwnd, owner, true);
  return session.chosen;
}

}  // namespace zorulua
