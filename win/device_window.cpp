#include <windows.h>
#include <commctrl.h>

#include <memory>
#include <set>
#include <string>

#include "app/settings.h"
#include "app/worker.h"
#include "device/run_state_monitor.h"
#include "device_window.h"
#include "device/device_request.h"
#include "discovery/discovery_protocol.h"
#include "discovery/discovery_socket.h"
#include "ui_task.h"
#include "wide.h"
#include "modal_loop.h"

namespace zorulua {
namespace {

constexpr wchar_t kClassName[] = L"zorulua.devicewindow";
constexpr int kOuterWidth = 290, kOuterHeight = 433;
constexpr int kListId = 100, kAddressId = 101, kChooseId = IDOK, kRefreshId = 102;

std::string WindowText(HWND hwnd) {
  int n = GetWindowTextLengthW(hwnd);
  std::wstring text(n + 1, L'\0');
  n = GetWindowTextW(hwnd, text.data(), n + 1);
  text.resize(n);
  return Narrow(text);
}

// One opening of the window. Datagrams reach it through posted UI tasks that hold it only
// weakly, so a reply that comes after the window has gone finds nothing to touch.
struct Session {
  AppState* state = nullptr;
  RunSession* runSession = nullptr;
  FrontEnd* ui = nullptr;
  HWND hwnd = nullptr, list = nullptr, address = nullptr;
  // Shared with the send workers: a worker still sending when the window goes keeps the
  // socket object alive until it is done.
  std::shared_ptr<DiscoverySocket> socket;
  DeviceRows rows;
};

// The session being created: CreateWindowEx delivers WM_CREATE before it returns.
std::shared_ptr<Session> gCreating;

void SendDiscoveryRequest(Session& s) {
  std::shared_ptr<DiscoverySocket> socket = s.socket;
  std::string localIp = s.state->localIp.Get();
  StartWorker([socket, localIp] { socket->Send(socket->Request(localIp)); });
}

void SetCell(HWND list, int row, int column, const std::string& text) {
  std::wstring wide = Widen(text);
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = wide.data();
  SendMessageW(list, LVM_SETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
}

// The list shows the rows in the model's order; a new row re-sorts, so the items are laid
// out afresh, keeping selected the rows that were.
void ShowAllRows(Session& s) {
  std::set<std::string> selected;
  for (int i = ListView_GetNextItem(s.list, -1, LVNI_SELECTED); i >= 0;
       i = ListView_GetNextItem(s.list, i, LVNI_SELECTED)) {
    if (i < (int)s.rows.Rows().size()) selected.insert(s.rows.Rows()[i].ip);
  }
  SendMessageW(s.list, WM_SETREDRAW, FALSE, 0);
  ListView_DeleteAllItems(s.list);
  int index = 0;
  for (const DeviceRow& row : s.rows.Rows()) {
    std::wstring name = Widen(row.name);
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = index;
    item.pszText = name.data();
    SendMessageW(s.list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    SetCell(s.list, index, 1, row.ip);
    // Previous selection may already be in the old positions; only the model says which.
    ListView_SetItemState(s.list, index, selected.count(row.ip) ? LVIS_SELECTED : 0, LVIS_SELECTED);
    ++index;
  }
  SendMessageW(s.list, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(s.list, nullptr, TRUE);
}

void OnDiscoveryReply(Session& s, const std::string& datagram) {
  DiscoveryReply reply;
  if (!ParseDiscoveryReply(datagram, reply)) return;
  int index = s.rows.Find(reply.ip);
  switch (s.rows.Apply(reply)) {
    case DeviceRows::kUpdated:
      SetCell(s.list, index, 0, reply.devname);
      break;
    case DeviceRows::kAdded:
      ShowAllRows(s);
      break;
    case DeviceRows::kIgnored:
      break;
  }
}

void OnListClick(Session& s) {
  int index = ListView_GetNextItem(s.list, -1, LVNI_SELECTED);
  std::string ip;
  if (index >= 0 && index < (int)s.rows.Rows().size()) ip = s.rows.Rows()[index].ip;
  SetWindowTextW(s.address, Widen(ip).c_str());
}

void OnChoose(Session& s) {
  std::string address = WindowText(s.address);
  // An address is taken only in dotted-decimal form: the box is free text, and what it
  // holds becomes part of every request URL to the phone.
  if (!IsDottedIpv4(address)) {
    MessageBoxW(s.hwnd, L"请选择设备！", L"提示", MB_OK | MB_ICONWARNING);
    return;
  }
  s.state->settings.deviceIp.Set(address);
  RunSession* runSession = s.runSession;
  FrontEnd* ui = s.ui;
  StartWorker([runSession, ui] { PollRunState(*runSession, *ui); });
  SaveSetting(*s.state, "设备", address);
  s.socket->Close();
  DestroyWindow(s.hwnd);
}

void OnRefresh(Session& s) {
  s.rows.Clear();
  ListView_DeleteAllItems(s.list);
  SendDiscoveryRequest(s);
}

HWND Child(HWND parent, const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w,
           int h, int id, DWORD exStyle = 0) {
  HWND child = CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h,
                               parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                               GetModuleHandleW(nullptr), nullptr);
  SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)),
               FALSE);
  return child;
}

void OnCreate(HWND hwnd, std::shared_ptr<Session> session) {
  Session& s = *session;
  s.hwnd = hwnd;
  s.list = Child(hwnd, WC_LISTVIEWW, L"", LVS_REPORT | LVS_SHOWSELALWAYS | WS_TABSTOP, 0, 0, 280,
                 360, kListId, WS_EX_CLIENTEDGE);
  ListView_SetExtendedListViewStyle(s.list, LVS_EX_FULLROWSELECT);
  RECT outer;
  GetWindowRect(hwnd, &outer);
  SetWindowPos(s.list, nullptr, 0, 0, (outer.right - outer.left) - 5, 360,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  const wchar_t* titles[] = {L"设备名", L"IP"};
  int widths[] = {80, 200};
  for (int i = 0; i < 2; ++i) {
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    column.pszText = const_cast<wchar_t*>(titles[i]);
    column.cx = widths[i];
    column.iSubItem = i;
    SendMessageW(s.list, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
  }
  s.address = Child(hwnd, L"EDIT", L"", WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP, 7, 373, 129, 24,
                    kAddressId);
  Child(hwnd, L"BUTTON", L"确定", BS_PUSHBUTTON | WS_TABSTOP, 144, 369, 64, 32, kChooseId);
  Child(hwnd, L"BUTTON", L"刷新", BS_PUSHBUTTON | WS_TABSTOP, 216, 369, 64, 32, kRefreshId);

  s.socket = std::make_shared<DiscoverySocket>();
  std::weak_ptr<Session> weak = session;
  s.socket->Open([weak](const std::string& datagram) {
    // Posted one by one from the socket's thread: the UI thread runs them in that order.
    PostUiTask([weak, datagram] {
      if (auto live = weak.lock(); live && live->hwnd) OnDiscoveryReply(*live, datagram);
    });
  });
  SendDiscoveryRequest(s);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* holder =
      reinterpret_cast<std::shared_ptr<Session>*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_CREATE: {
      auto* keep = new std::shared_ptr<Session>(gCreating);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(keep));
      OnCreate(hwnd, *keep);
      return 0;
    }
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lp);
      if (holder && header->idFrom == kListId && header->code == NM_CLICK) OnListClick(**holder);
      return 0;
    }
    case WM_COMMAND:
      if (holder && HIWORD(wp) == BN_CLICKED) {
        // "确定" may destroy the window and its session: nothing after it touches either.
        if (LOWORD(wp) == kChooseId)
          OnChoose(**holder);
        else if (LOWORD(wp) == kRefreshId)
          OnRefresh(**holder);
      }
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      if (holder) {
        (*holder)->socket->Close();
        (*holder)->hwnd = nullptr;
        delete holder;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      }
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

void RunDeviceWindowModal(HWND owner, AppState& state, RunSession& runSession, FrontEnd& ui) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&controls);
  InitUiTasks();  // the replies come through it; a no-op when the toolbar already did it
  HINSTANCE instance = GetModuleHandleW(nullptr);
  EnsureDialogClass(kClassName, WindowProc);
  auto session = std::make_shared<Session>();
  session->state = &state;
  session->runSession = &runSession;
  session->ui = &ui;
  int x = (GetSystemMetrics(SM_CXSCREEN) - kOuterWidth) / 2;
  int y = (GetSystemMetrics(SM_CYSCREEN) - kOuterHeight) / 2;
  gCreating = session;
  HWND hwnd =
      CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"选择设备", WS_POPUP | WS_CAPTION | WS_SYSMENU,
                      x, y, kOuterWidth, kOuterHeight, owner, nullptr, instance, nullptr);
  gCreating.reset();
  session.reset();
  if (!hwnd) return;
  RunModalLoop(hwnd, owner, false);
}

}  // namespace zorulua
