// The device window. Replies are read and parsed on the socket's thread and wait in an inbox;
// the window moves them into its rows in batches, paced by ReplyPacing (a burst as soon as it
// pauses briefly, then at its longer pauses and within 100 ms while it lasts), each row going
// into its sorted place; the list (a virtual one) asks the rows for its cells, so a batch is
// one layout and one repaint. A burst of a thousand replies is thus a step or two of the UI
// thread, and no reply is lost to a full message queue. A further column (a check box per
// row, say) is one more cell to answer in LVN_GETDISPINFO.
#include "device_window.h"

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "base/codecs.h"
#include "platform/app_messages.h"
#include "phone/device_request.h"
#include "phone/phone_group.h"
#include "phone/run_state_monitor.h"
#include "net/discovery_protocol.h"
#include "net/discovery_socket.h"
#include "net/reply_pacing.h"
#include "platform/handles.h"
#include "platform/modal_loop.h"
#include "platform/screen.h"
#include "platform/ui_task.h"
#include "platform/wide.h"

namespace zorulua {
namespace {

constexpr wchar_t kClassName[] = L"zorulua.devicewindow";
constexpr int kOuterWidth = 290, kOuterHeight = 433;  // at 96 DPI, as every figure here
constexpr int kListId = 100, kAddressId = 101, kChooseId = IDOK, kRefreshId = 102;

std::string WindowText(HWND hwnd) {
  int n = GetWindowTextLengthW(hwnd);
  std::wstring text(n + 1, L'\0');
  n = GetWindowTextW(hwnd, text.data(), n + 1);
  text.resize(n);
  return Narrow(text);
}

// Replies between the socket's thread and the window. A thread of its own wakes the window
// when ReplyPacing says the replies are due: a window timer cannot wait less than 10 ms, and
// the pause that ends a burst is one; the thread waits on an event (a condition variable's
// timed wait took twice the millisecond under Wine). The window may go first: then the inbox drops
// what still comes until the socket is closed.
struct Inbox {
  using Clock = ReplyPacing::Clock;
  std::mutex mutex;
  UniqueHandle changed{CreateEventW(nullptr, FALSE, FALSE, nullptr)};  // wakes the pacer
  HWND window = nullptr;  // null once the window is gone
  std::vector<DiscoveryReply> replies;
  Clock::time_point firstWaiting, lastWaiting, lastTaken;
  bool wakePosted = false;
  std::thread pacer;

  ~Inbox() { Stop(); }
  void Start(HWND hwnd) {
    window = hwnd;
    pacer = std::thread([this] { Pace(); });
  }
  // From the window's WM_DESTROY: no wake-up after it returns.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      window = nullptr;
    }
    SetEvent(changed.get());
    if (pacer.joinable()) pacer.join();
  }
  void Add(DiscoveryReply reply) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    if (!window) return;
    const bool first = replies.empty();
    if (first) firstWaiting = now;
    lastWaiting = now;
    replies.push_back(std::move(reply));
    // Only the first of a batch wakes the pacer; a later one moves the time it waits for,
    // which the pacer reads again when its wait ends.
    if (first) SetEvent(changed.get());
  }
  std::vector<DiscoveryReply> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    wakePosted = false;
    lastTaken = Clock::now();
    return std::move(replies);
  }

 private:
  void Pace() {
    std::unique_lock<std::mutex> lock(mutex);
    while (window) {
      DWORD waitMs = INFINITE;
      if (!replies.empty() && !wakePosted) {
        const ReplyPacing::Ms wait =
            ReplyPacing::WaitBeforeMove(Clock::now(), lastTaken, firstWaiting, lastWaiting);
        if (wait.count() > 0) {
          waitMs = static_cast<DWORD>(wait.count());
        } else {
          wakePosted = PostMessageW(window, kDeviceRepliesMessage, 0, 0) != FALSE;
          // A full message queue: asked again a little later.
          if (!wakePosted) waitMs = static_cast<DWORD>(ReplyPacing::kFrame.count());
        }
      }
      lock.unlock();
      WaitForSingleObject(changed.get(), waitMs);
      lock.lock();
    }
  }
};

// One opening of the window.
struct Session {
  AppState* state = nullptr;
  RunSession* runSession = nullptr;
  FrontEnd* ui = nullptr;
  PhoneGroup* group = nullptr;
  // The ticked rows by address; the saved group to begin with, shown as its rows arrive.
  std::set<std::string> ticked;
  HWND hwnd = nullptr, list = nullptr, address = nullptr;
  UniqueFont font;
  // Shared with the send workers: a worker still sending when the window goes keeps the
  // socket object alive until it is done.
  std::shared_ptr<DiscoverySocket> socket;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  DeviceRows rows;
  bool filling = false;        // rows being laid out: selection changes are ours
  bool savedShown = false;     // the saved phone was selected once in this fill
  bool overflowNoted = false;  // the one note about replies beyond the row limit
  bool spoofNoted = false;     // the one note about a host answering for many addresses
  HWND focus = nullptr;        // the control that had the focus when the window lost it
};

Session* SessionOf(HWND hwnd) {
  return reinterpret_cast<Session*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

void SendDiscoveryRequest(Session& s) {
  std::shared_ptr<DiscoverySocket> socket = s.socket;
  std::string localIp = s.state->localIp.Get();
  s.runSession->Executor().StartWorker(
      [socket, localIp] { socket->Send(socket->Request(localIp)); });
}

int SelectedRow(const Session& s) { return ListView_GetNextItem(s.list, -1, LVNI_SELECTED); }

std::string RowIp(const Session& s, int index) {
  if (index < 0 || index >= static_cast<int>(s.rows.Rows().size())) return {};
  return s.rows.Rows()[index].ip;
}

void SelectRow(Session& s, int index) {
  ListView_SetItemState(s.list, index, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  ListView_EnsureVisible(s.list, index, FALSE);
}

void ToggleTick(Session& s, int index) {
  const std::string ip = RowIp(s, index);
  if (ip.empty()) return;
  if (!s.ticked.erase(ip)) s.ticked.insert(ip);
  ListView_RedrawItems(s.list, index, index);
}

void TickAllOrNone(Session& s) {
  const std::vector<DeviceRow>& rows = s.rows.Rows();
  if (rows.empty()) return;
  const bool all = std::all_of(rows.begin(), rows.end(),
                               [&](const DeviceRow& row) { return s.ticked.count(row.ip) > 0; });
  for (const DeviceRow& row : rows) {
    if (all)
      s.ticked.erase(row.ip);
    else
      s.ticked.insert(row.ip);
  }
  ListView_RedrawItems(s.list, 0, static_cast<int>(rows.size()) - 1);
}

// "确定": the box's address and the ticked rows that the list shows, in list order, become
// the group. Only a group of two or more is saved; a saved one is emptied otherwise, and a
// key that was never written stays unwritten.
void ChooseGroup(Session& s, const std::string& address) {
  std::vector<std::string> ticked;
  std::map<std::string, std::string> names;
  for (const DeviceRow& row : s.rows.Rows()) {
    names[row.ip] = VisibleText(row.name);
    if (s.ticked.count(row.ip) && IsDottedIpv4(row.ip)) ticked.push_back(row.ip);
  }
  const std::vector<std::string> all = GroupAddresses(address, ticked);
  std::set<std::string> wanted(ticked.begin(), ticked.end());
  wanted.insert(address);
  if (wanted.size() > all.size())
    s.ui->Notice("设备组最多" + std::to_string(kMaxGroupPhones) + "台,其余" +
                 std::to_string(wanted.size() - all.size()) + "台已忽略");
  const std::string value = all.size() > 1 ? FormatDeviceGroup(all) : std::string();
  if (s.group) s.group->Choose(all, names);
  if (value != s.state->settings.deviceGroup.Get()) {
    s.state->settings.deviceGroup.Set(value);
    if (!SaveSetting(*s.state, SettingKey::kDeviceGroup, value))
      s.ui->Notice(SettingWriteFailure(*s.state, SettingKey::kDeviceGroup));
  }
}

void TakeReplies(Session& s) {
  std::vector<DiscoveryReply> replies = s.inbox->Take();
  if (replies.empty()) return;
  // The list asks the rows for its cells, so a batch is the rows' work, one layout and one
  // repaint; only the selection, which the list keeps by position, is carried to where its
  // row went.
  const int selected = SelectedRow(s);
  const std::string selectedIp = selected >= 0 ? RowIp(s, selected) : std::string();
  const size_t bySenderBefore = s.rows.RefusedBySender();
  const size_t refused = s.rows.ApplyAll(replies);
  const size_t bySender = s.rows.RefusedBySender() - bySenderBefore;
  if (bySender > 0 && !s.spoofNoted) {
    s.spoofNoted = true;
    s.ui->Notice("主机 " + s.rows.LastRefusedSender() + " 为多个其他地址应答,已列出" +
                 std::to_string(DeviceRows::kMaxRowsPerSender) + "个,其余已忽略");
  }
  if (refused > bySender && !s.overflowNoted) {
    s.overflowNoted = true;
    s.ui->Notice("设备列表最多" + std::to_string(DeviceRows::kMaxRows) +
                 "台，之后新设备的应答不再列出");
  }
  s.filling = true;
  // The list lays itself out with the new count while the system takes it for hidden (the
  // default handling of WM_SETREDRAW; the list's own would put off its layout to the end and
  // then draw each scroll bar as it sets it, twice over when both appear): the scroll bars
  // are set without being drawn, and everything is drawn once, at the next paint.
  const LONG_PTR scrollBars = WS_HSCROLL | WS_VSCROLL;
  const LONG_PTR barsBefore = GetWindowLongPtrW(s.list, GWL_STYLE) & scrollBars;
  // Hiding validates the header too: one not drawn yet (the window's first paint still to
  // come) is drawn with the rows.
  const bool headerStale = GetUpdateRect(ListView_GetHeader(s.list), nullptr, FALSE) != FALSE;
  DefWindowProcW(s.list, WM_SETREDRAW, FALSE, 0);
  ListView_SetItemCountEx(s.list, static_cast<int>(s.rows.Rows().size()), LVSICF_NOSCROLL);
  if (selected >= 0) {
    const int now = s.rows.Find(selectedIp);
    if (now != selected) {
      ListView_SetItemState(s.list, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
      if (now >= 0)
        ListView_SetItemState(s.list, now, LVIS_SELECTED | LVIS_FOCUSED,
                              LVIS_SELECTED | LVIS_FOCUSED);
    }
  }
  s.filling = false;
  // The phone in use is shown chosen once the list has it, unless the user chose already.
  if (!s.savedShown && SelectedRow(s) < 0) {
    const std::string saved = s.state->settings.deviceIp.Get();
    const int at = saved.empty() ? -1 : s.rows.Find(saved);
    if (at >= 0) {
      s.savedShown = true;
      SelectRow(s, at);  // fills the address box through the selection change
    }
  }
  DefWindowProcW(s.list, WM_SETREDRAW, TRUE, 0);
  // The rows, and the frame when scroll bars came. The header keeps its pixels: a bar that
  // comes narrows it by the bar's width, which the frame's paint covers.
  const bool barsChanged = (GetWindowLongPtrW(s.list, GWL_STYLE) & scrollBars) != barsBefore;
  RedrawWindow(s.list, nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | (barsChanged ? RDW_FRAME : 0) |
                   (headerStale ? RDW_ALLCHILDREN : 0));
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
  // The group is in place before the poll, which asks every phone of it.
  ChooseGroup(s, address);
  RunSession* runSession = s.runSession;
  FrontEnd* ui = s.ui;
  // The session's executor is the one its owner joins before the session goes.
  if (PhoneGroup* group = s.group)
    runSession->Executor().StartWorker([group] { group->Poll(); });
  else
    runSession->Executor().StartWorker([runSession, ui] { PollRunState(*runSession, *ui); });
  if (!SaveSetting(*s.state, SettingKey::kDevice, address))
    s.ui->Notice(SettingWriteFailure(*s.state, SettingKey::kDevice));
  s.socket->Close();
  DestroyWindow(s.hwnd);
}

void OnRefresh(Session& s) {
  s.rows.Clear();
  s.savedShown = false;
  s.overflowNoted = false;
  s.spoofNoted = false;
  s.filling = true;
  ListView_SetItemCountEx(s.list, 0, 0);
  s.filling = false;
  SendDiscoveryRequest(s);
}

// A list measures its rows at the first paint that has one, and then sets its scroll bars
// again, drawing each as it goes (under Wine about 20 ms when a first burst brings scroll
// bars). Measured here, while the list is empty and unseen, with one row painted into a
// scratch bitmap.
void PrimeRowMetrics(HWND list) {
  ListView_SetItemCountEx(list, 1, LVSICF_NOSCROLL);
  const MemoryDC scratch(nullptr);
  if (scratch.get()) {
    const UniqueBitmap bitmap{CreateCompatibleBitmap(scratch.get(), 1, 1)};
    const HGDIOBJ before = SelectObject(scratch.get(), bitmap.get());
    SendMessageW(list, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(scratch.get()), PRF_CLIENT);
    SelectObject(scratch.get(), before);
  }
  ListView_SetItemCountEx(list, 0, 0);
}

HWND Child(Session& s, const wchar_t* cls, const wchar_t* text, DWORD style, RECT at96, int id,
           DWORD exStyle = 0) {
  return CreateChild(s.hwnd, cls, text, style, at96.left, at96.top, at96.right, at96.bottom, id,
                     s.font.get(), WindowDpi(s.hwnd), exStyle);
}

void OnCreate(Session& s) {
  const UINT dpi = WindowDpi(s.hwnd);
  s.font = DialogFont(dpi);
  // Clipping its header, so that repainting the rows leaves the header as it is.
  s.list = Child(
      s, WC_LISTVIEWW, L"",
      LVS_REPORT | LVS_OWNERDATA | LVS_SHOWSELALWAYS | LVS_SINGLESEL | WS_TABSTOP | WS_CLIPCHILDREN,
      {0, 0, 280, 360}, kListId, WS_EX_CLIENTEDGE);
  // Drawn off screen and put up at once: fewer calls into the window's surface, which under
  // Wine cost more than the drawing.
  ListView_SetExtendedListViewStyle(s.list,
                                    LVS_EX_FULLROWSELECT | LVS_EX_CHECKBOXES | LVS_EX_DOUBLEBUFFER);
  // The list keeps no rows of its own: it asks for each row's check box as for its cells.
  ListView_SetCallbackMask(s.list, LVIS_STATEIMAGEMASK);
  RECT outer;
  GetWindowRect(s.hwnd, &outer);
  SetWindowPos(s.list, nullptr, 0, 0, (outer.right - outer.left) - ScaleForDpi(5, dpi),
               ScaleForDpi(360, dpi), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  const wchar_t* titles[] = {L"设备名", L"IP"};
  int widths[] = {80, 200};
  for (int i = 0; i < 2; ++i) {
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    column.pszText = const_cast<wchar_t*>(titles[i]);
    column.cx = ScaleForDpi(widths[i], dpi);
    column.iSubItem = i;
    SendMessageW(s.list, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
  }
  PrimeRowMetrics(s.list);
  s.address = Child(s, L"EDIT", L"", WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP, {7, 373, 129, 24},
                    kAddressId);
  Child(s, L"BUTTON", L"确定", BS_DEFPUSHBUTTON | WS_TABSTOP, {144, 369, 64, 32}, kChooseId);
  Child(s, L"BUTTON", L"刷新", BS_PUSHBUTTON | WS_TABSTOP, {216, 369, 64, 32}, kRefreshId);

  s.inbox->Start(s.hwnd);
  s.socket = std::make_shared<DiscoverySocket>();
  std::shared_ptr<Inbox> inbox = s.inbox;
  s.socket->Open([inbox](const std::string& datagram, const std::string& sender) {
    // Parsed here, on the socket's thread: the window gets only what it shows.
    DiscoveryReply reply;
    if (!ParseDiscoveryReply(datagram, reply)) return;
    reply.sender = sender;
    inbox->Add(std::move(reply));
  });
  SendDiscoveryRequest(s);
}

void OnListNotify(Session& s, const NMHDR& header, LPARAM lp) {
  switch (header.code) {
    case LVN_GETDISPINFOW: {
      auto& item = reinterpret_cast<NMLVDISPINFOW*>(lp)->item;
      if ((item.mask & LVIF_STATE) && item.iItem >= 0 &&
          item.iItem < static_cast<int>(s.rows.Rows().size())) {
        item.state = INDEXTOSTATEIMAGEMASK(s.ticked.count(RowIp(s, item.iItem)) ? 2 : 1);
        item.stateMask = LVIS_STATEIMAGEMASK;
      }
      if ((item.mask & LVIF_TEXT) && item.pszText && item.cchTextMax > 0 && item.iItem >= 0 &&
          item.iItem < static_cast<int>(s.rows.Rows().size())) {
        const DeviceRow& row = s.rows.Rows()[item.iItem];
        const std::wstring text = Widen(item.iSubItem == 0 ? DeviceRowLabel(row) : row.ip);
        lstrcpynW(item.pszText, text.c_str(), item.cchTextMax);
      }
      break;
    }
    case LVN_ITEMCHANGED: {
      // The highlighted row fills the address box, by keyboard as well as by mouse.
      const auto& change = *reinterpret_cast<const NMLISTVIEW*>(lp);
      if (!s.filling && change.iItem >= 0 && (change.uNewState & LVIS_SELECTED) &&
          !(change.uOldState & LVIS_SELECTED))
        SetWindowTextW(s.address, Widen(RowIp(s, change.iItem)).c_str());
      break;
    }
    case NM_CLICK: {
      // A click on a row's check box ticks it; a click on no row leaves none selected and
      // the box is emptied.
      LVHITTESTINFO hit{};
      hit.pt = reinterpret_cast<const NMITEMACTIVATE*>(lp)->ptAction;
      if (ListView_SubItemHitTest(s.list, &hit) >= 0 && (hit.flags & LVHT_ONITEMSTATEICON))
        ToggleTick(s, hit.iItem);
      if (SelectedRow(s) < 0) SetWindowTextW(s.address, L"");
      break;
    }
    case LVN_KEYDOWN: {
      // Space ticks the highlighted row, as in any list with check boxes; Ctrl+A ticks every
      // row, or none when all are ticked: a rack of phones is one key, not a click each.
      const WORD key = reinterpret_cast<const NMLVKEYDOWN*>(lp)->wVKey;
      if (key == VK_SPACE && SelectedRow(s) >= 0)
        ToggleTick(s, SelectedRow(s));
      else if (key == 'A' && (GetKeyState(VK_CONTROL) & 0x8000))
        TickAllOrNone(s);
      break;
    }
    case NM_DBLCLK: {
      const int row = reinterpret_cast<const NMITEMACTIVATE*>(lp)->iItem;
      if (row >= 0) {
        SetWindowTextW(s.address, Widen(RowIp(s, row)).c_str());
        OnChoose(s);  // may destroy the window and its session
      }
      break;
    }
  }
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* s = static_cast<Session*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    s->hwnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s));
  }
  Session* s = SessionOf(hwnd);
  if (!s) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_CREATE:
      OnCreate(*s);
      return 0;
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lp);
      if (header->idFrom == kListId) OnListNotify(*s, *header, lp);
      return 0;
    }
    case WM_COMMAND:
      // "确定" and a double-click may destroy the window and its session: nothing after
      // them touches either.
      if (LOWORD(wp) == IDCANCEL) {
        DestroyWindow(hwnd);  // Esc, as the close box
      } else if (HIWORD(wp) == BN_CLICKED) {
        if (LOWORD(wp) == kChooseId)
          OnChoose(*s);
        else if (LOWORD(wp) == kRefreshId)
          OnRefresh(*s);
      }
      return 0;
    case kDeviceRepliesMessage:
      TakeReplies(*s);
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      s->inbox->Stop();
      s->socket->Close();
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      delete s;
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

void RunDeviceWindowModal(HWND owner, AppState& state, RunSession& runSession, FrontEnd& ui,
                          PhoneGroup* group) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&controls);
  HINSTANCE instance = GetModuleHandleW(nullptr);
  EnsureDialogClass(kClassName, WindowProc);
  auto* session = new Session;  // the window owns it from WM_NCCREATE on
  session->state = &state;
  session->runSession = &runSession;
  session->ui = &ui;
  session->group = group;
  for (const std::string& ip : ParseDeviceGroup(state.settings.deviceGroup.Get()).addresses)
    session->ticked.insert(ip);
  const RECT at = CentredPlace(owner, kOuterWidth, kOuterHeight);
  // Owned (the toolbar hands a stand-in that is not always on top), so not kept above other
  // programs.
  HWND hwnd = CreateWindowExW(
      WS_EX_TOOLWINDOW, kClassName, L"选择设备", WS_POPUP | WS_CAPTION | WS_SYSMENU, at.left,
      at.top, at.right - at.left, at.bottom - at.top, owner, nullptr, instance, session);
  if (!hwnd) return;  // WM_NCDESTROY has freed the session
  RunModalLoop(hwnd, owner, false);
}

}  // namespace zorulua
