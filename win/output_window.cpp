// The output window. Appends from workers never touch the box: they stamp and convert the
// line on their own thread, add it to a pending batch under a short lock and, when no wake-up
// is outstanding, post one to the window. The window's thread then adds the whole batch at
// the end of the box in one replace-selection, so a caller never waits on the UI thread (not
// even while it sleeps in the shutdown wait) and a flood of lines costs one message.
#include "output_window.h"

#include <commdlg.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "output_jump.h"
#include "ui_task.h"
#include "util/codecs.h"
#include "wide.h"

namespace zorulua {
namespace {

constexpr wchar_t kClassName[] = L"zorulua.output";
constexpr int kWidth = 980;
constexpr int kHeight = 250;
constexpr int kBoxId = 100;
constexpr UINT kFlushMessage = WM_APP + 20;
enum MenuCommand : UINT { kMenuClear = 1, kMenuCopy = 2, kMenuSave = 3 };

AppState* gState = nullptr;
std::atomic<HWND> gWindow{nullptr};
std::atomic<HWND> gBox{nullptr};
DWORD gWindowThread = 0;
WNDPROC gBoxDefaultProc = nullptr;
HMENU gMenu = nullptr;
HFONT gFont = nullptr;

// Guards the pending batch and the existence flag; held only for string appends.
std::mutex gMutex;
bool gExists = false;        // decides at call time whether a line is kept
std::wstring gPending;       // stamped lines not yet in the box
bool gClearPending = false;  // empty the box before adding gPending
bool gFlushPosted = false;   // one wake-up stands for the whole batch

// The edit control breaks lines only at CR LF: a line's own lone LF or CR becomes CR LF, so
// it shows as a break instead of a box glyph. A zero byte would end the replace-selection
// text early and cut off the rest of the batch, so the line ends at its first one.
std::string LogEntry(const std::string& line) {
  std::string out = "[";
  out += FormatDateTime(LocalNow(), "", "hh:mm:ss");
  out += ']';
  out.reserve(out.size() + line.size() + 2);
  for (size_t i = 0; i < line.size() && line[i] != '\0'; ++i) {
    char c = line[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < line.size() && line[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  out += "\r\n";
  return out;
}

bool OnWindowThread() { return gWindow.load() && GetCurrentThreadId() == gWindowThread; }

// Runs on the window's thread.
void FlushPending() {
  std::wstring text;
  bool clear = false;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    text.swap(gPending);
    clear = gClearPending;
    gClearPending = false;
    gFlushPosted = false;
  }
  HWND box = gBox.load();
  if (!box) return;
  if (clear) SetWindowTextW(box, L"");
  if (text.empty()) return;
  int end = GetWindowTextLengthW(box);
  SendMessageW(box, EM_SETSEL, end, end);
  SendMessageW(box, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  SendMessageW(box, EM_SCROLLCARET, 0, 0);
}

// Caller holds gMutex and has seen gExists true, so the window is alive while we post.
void WakeWindowLocked() {
  if (gFlushPosted) return;
  // A full message queue refuses the post: the next line tries again, so the batch is late
  // but never stuck.
  gFlushPosted = PostMessageW(gWindow.load(), kFlushMessage, 0, 0) != FALSE;
}

std::wstring CaptionText(const std::string& label, const std::string& deviceIp) {
  return Widen("输出窗口" + std::string(32, ' ') + label + deviceIp);
}

std::wstring BoxText() {
  HWND box = gBox.load();
  if (!box) return {};
  std::wstring text(GetWindowTextLengthW(box) + 1, L'\0');
  int n = GetWindowTextW(box, text.data(), static_cast<int>(text.size()));
  text.resize(n > 0 ? n : 0);
  return text;
}

constexpr UINT kPlaceSaveDialogMessage = WM_APP + 21;

// The dialog would open at the output window's corner, which sits near the bottom of the
// screen, so its buttons would lie below the screen's edge: it is centred on the work area
// instead, once the dialog has finished its own start-up.
UINT_PTR CALLBACK SaveDialogHook(HWND child, UINT msg, WPARAM, LPARAM lp) {
  if (msg == WM_NOTIFY && reinterpret_cast<NMHDR*>(lp)->code == CDN_INITDONE) {
    PostMessageW(child, kPlaceSaveDialogMessage, 0, 0);
  } else if (msg == kPlaceSaveDialogMessage) {
    HWND dialog = GetParent(child);
    RECT r;
    GetWindowRect(dialog, &r);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    GetMonitorInfoW(MonitorFromWindow(dialog, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& work = monitor.rcWork;
    int w = r.right - r.left, h = r.bottom - r.top;
    int left = work.left + std::max(0L, (work.right - work.left - w) / 2);
    int top = work.top + std::max(0L, (work.bottom - work.top - h) / 2);
    SetWindowPos(dialog, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    return 1;
  }
  return 0;
}

void SaveLogToFile() {
  HWND window = gWindow.load();
  std::wstring text = BoxText();
  wchar_t path[32768] = L"输出日志.txt";
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = window;
  ofn.lpstrFilter = L"文本文件 (*.txt)\0*.txt\0所有文件 (*.*)\0*.*\0";
  ofn.lpstrFile = path;
  ofn.nMaxFile = static_cast<DWORD>(std::size(path));
  ofn.lpstrTitle = L"保存日志";
  ofn.lpstrDefExt = L"txt";
  // A hooked dialog stays sizeable only with OFN_ENABLESIZING.
  ofn.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY |
              OFN_ENABLEHOOK | OFN_ENABLESIZING;
  ofn.lpfnHook = SaveDialogHook;
  if (!GetSaveFileNameW(&ofn)) return;
  // A byte-order mark, so that editors on a Chinese-locale Windows do not read it as GBK.
  std::string bytes = "\xEF\xBB\xBF";
  bytes += Narrow(text);
  HANDLE file =
      CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  bool ok = file != INVALID_HANDLE_VALUE;
  if (ok) {
    DWORD written = 0;
    ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
    ok = CloseHandle(file) && ok;
  }
  // The user asked for a copy of the log: not getting one must not look like success.
  if (!ok) {
    std::wstring message = L"无法写入文件：\r\n" + std::wstring(path);
    MessageBoxW(window, message.c_str(), L"提示", MB_OK | MB_ICONWARNING);
  }
}

void ShowMenuAt(POINT screen) {
  TrackPopupMenu(gMenu, TPM_RIGHTBUTTON, screen.x + 3, screen.y + 3, 0, gWindow.load(), nullptr);
}

LRESULT CALLBACK BoxProc(HWND box, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_RBUTTONDOWN: {
      POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      ClientToScreen(box, &pt);
      ShowMenuAt(pt);
      return 0;
    }
    case WM_CONTEXTMENU:
      // The mouse already got our menu on the press; the keyboard's menu key gets it here
      // instead of the edit control's own.
      if (lp == -1) {
        POINT pt{0, 0};
        ClientToScreen(box, &pt);
        ShowMenuAt(pt);
      }
      return 0;
    case WM_LBUTTONDBLCLK: {
      // The box selects the word first, so the selection tells which line was clicked.
      const LRESULT result = CallWindowProcW(gBoxDefaultProc, box, msg, wp, lp);
      JumpToScriptLine(box, gState);
      return result;
    }
    case WM_KEYDOWN:
      if (GetKeyState(VK_CONTROL) < 0 && wp == 'A') {
        SendMessageW(box, EM_SETSEL, 0, -1);
        return 0;
      }
      if (GetKeyState(VK_CONTROL) < 0 && wp == 'C') {
        SendMessageW(box, WM_COPY, 0, 0);
        return 0;
      }
      break;
    case WM_CHAR:
      // Handled on the key press above; the read-only box would only beep at them.
      if (wp == 0x01 || wp == 0x03) return 0;
      break;
  }
  return CallWindowProcW(gBoxDefaultProc, box, msg, wp, lp);
}

void LayoutBox(HWND window) {
  RECT r;
  GetWindowRect(window, &r);
  int w = r.right - r.left - 17;
  int h = r.bottom - r.top - 35;
  MoveWindow(gBox.load(), 0, 0, w > 0 ? w : 0, h > 0 ? h : 0, TRUE);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE: {
      HWND box = CreateWindowExW(
          WS_EX_CLIENTEDGE, L"EDIT", L"",
          WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, 0, 0, 0,
          0, hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kBoxId)), GetModuleHandleW(nullptr),
          nullptr);
      if (!box) return -1;
      SendMessageW(box, EM_SETLIMITTEXT, 0, 0);  // as long as memory allows
      if (gFont) SendMessageW(box, WM_SETFONT, reinterpret_cast<WPARAM>(gFont), FALSE);
      gBoxDefaultProc = reinterpret_cast<WNDPROC>(
          SetWindowLongPtrW(box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(BoxProc)));
      gBox = box;
      LayoutBox(hwnd);
      return 0;
    }
    case WM_SIZE:
      if (gBox.load()) LayoutBox(hwnd);
      return 0;
    case WM_SETFOCUS:
      if (HWND box = gBox.load()) SetFocus(box);
      return 0;
    case WM_CTLCOLORSTATIC:  // a read-only edit asks here, not in WM_CTLCOLOREDIT
    case WM_CTLCOLOREDIT:
      if (reinterpret_cast<HWND>(lp) == gBox.load()) {
        SetBkColor(reinterpret_cast<HDC>(wp), RGB(255, 255, 255));
        SetTextColor(reinterpret_cast<HDC>(wp), RGB(0, 0, 0));
        return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
      }
      break;
    case WM_COMMAND:
      if (HIWORD(wp) == 0 && lp == 0) {
        switch (LOWORD(wp)) {
          case kMenuClear:
            ClearLog();
            return 0;
          case kMenuCopy:
            CopyLogToClipboard();
            return 0;
          case kMenuSave:
            SaveLogToFile();
            return 0;
        }
      }
      break;
    case kFlushMessage:
      FlushPending();
      return 0;
    case WM_DESTROY: {
      // Closing throws the log away: lines still pending belong to it.
      std::lock_guard<std::mutex> lock(gMutex);
      gExists = false;
      gPending.clear();
      gClearPending = false;
      gFlushPosted = false;
      gBox = nullptr;
      gWindow = nullptr;
      return 0;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void EnsureClassAndResources() {
  static bool done = false;
  if (done) return;
  done = true;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);

  gMenu = CreatePopupMenu();  // "日志菜单"
  AppendMenuW(gMenu, MF_STRING, kMenuClear, L"清空日志");
  AppendMenuW(gMenu, MF_STRING, kMenuCopy, L"复制全部");
  AppendMenuW(gMenu, MF_STRING, kMenuSave, L"保存日志…");

  // A face that holds the Chinese characters of the log lines on every system locale.
  gFont = CreateFontW(-13, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                      OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                      DEFAULT_PITCH | FF_DONTCARE, L"Microsoft YaHei");
}

void CreateOutputWindow() {
  EnsureClassAndResources();
  int sw = GetSystemMetrics(SM_CXSCREEN);
  int sh = GetSystemMetrics(SM_CYSCREEN);
  std::string deviceIp = gState ? gState->settings.deviceIp.Get() : std::string();
  gWindowThread = GetCurrentThreadId();
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_APPWINDOW | WS_EX_TOPMOST, kClassName,
                              CaptionText("当前IP:", deviceIp).c_str(),
                              WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME,
                              (sw - kWidth) / 2, (sh - kHeight) / 2, kWidth, kHeight, nullptr,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!hwnd) return;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gWindow = hwnd;
    gExists = true;
  }
  RECT r;
  GetWindowRect(hwnd, &r);
  SetWindowPos(hwnd, nullptr, r.left, sh - (r.bottom - r.top) - 50, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(hwnd, SW_SHOW);
}

}  // namespace

void SetOutputWindowState(AppState* state) { gState = state; }

void ShowOutputWindow(bool showAlways) {
  HWND hwnd = gWindow.load();
  // The window belongs to the UI thread: a call from elsewhere is handed over.
  if (hwnd ? !OnWindowThread() : !OnUiThread()) {
    PostUiTask([showAlways] { ShowOutputWindow(showAlways); });
    return;
  }
  if (!hwnd) {
    CreateOutputWindow();
    return;
  }
  if (showAlways || !IsWindowVisible(hwnd)) {
    ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
  } else {
    ShowWindow(hwnd, SW_HIDE);
  }
}

void OutputLog(const std::string& line) {
  // Cheap check first: with no window the line is dropped without stamping it.
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gExists) return;
  }
  std::wstring entry = Widen(LogEntry(line));
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gExists) return;
    gPending += entry;
    if (!OnWindowThread()) {
      WakeWindowLocked();
      return;
    }
  }
  FlushPending();
}

void ClearLog() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gExists) return;
    // Lines logged before the clear go with it, as if they had reached the box already.
    gPending.clear();
    gClearPending = true;
    if (!OnWindowThread()) {
      WakeWindowLocked();
      return;
    }
  }
  FlushPending();
}

void SetOutputCaption(const std::string& label, const std::string& deviceIp) {
  HWND hwnd = gWindow.load();
  if (!hwnd) return;
  if (!OnWindowThread()) {
    PostUiTask([label, deviceIp] { SetOutputCaption(label, deviceIp); });
    return;
  }
  SetWindowTextW(hwnd, CaptionText(label, deviceIp).c_str());
}

HWND OutputWindowHandle() { return gWindow.load(); }

HWND OutputBoxHandle() { return gBox.load(); }

std::string OutputLogText() { return Narrow(BoxText()); }

void CopyLogToClipboard() {
  std::wstring text = BoxText();
  size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!block) return;
  void* p = GlobalLock(block);
  if (!p) {
    GlobalFree(block);
    return;
  }
  memcpy(p, text.c_str(), bytes);
  GlobalUnlock(block);
  if (!OpenClipboard(gWindow.load())) {
    GlobalFree(block);
    return;
  }
  EmptyClipboard();
  // Unicode text, so Chinese survives whatever the system's code page; Windows offers
  // CF_TEXT from it to programs that ask for that.
  if (!SetClipboardData(CF_UNICODETEXT, block)) GlobalFree(block);
  CloseClipboard();
}

}  // namespace zorulua
