// The output window as a user and the workers see it: a real window on this thread, lines
// from many threads, the popup menu, the clipboard and the save dialog.
#include <gtest/gtest.h>
#include <windows.h>
#include <commdlg.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "controls/find_bar.h"
#include "controls/log_view.h"
#include "output_window.h"
#include "platform/screen.h"
#include "script_dialog.h"
#include "support/temp_dir.h"
#include "support/window_driver.h"
#include "platform/ui_task.h"
#include "base/codecs.h"

using namespace zorulua;
using namespace testsupport;

namespace {

const std::string kSpaces(32, ' ');

std::string BoxText();

class OutputWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitUiTasks();
    state_.settings.deviceIp.Set("192.168.1.23");
    SetOutputWindowState(&state_);
  }
  void TearDown() override {
    if (HWND h = OutputWindowHandle()) DestroyWindow(h);
    PumpFor(20);
  }
  // Pumps until the box holds `lines` lines.
  bool WaitForLines(size_t lines) {
    return PumpUntil([&] {
      std::string t = BoxText();
      size_t n = 0;
      for (size_t p = t.find("\r\n"); p != std::string::npos; p = t.find("\r\n", p + 2)) ++n;
      return n >= lines;
    });
  }
  AppState state_;
  OutputWindowOwner output_;  // the window in place while the test runs
};

std::string BoxText() {
  HWND box = OutputBoxHandle();
  std::wstring w(GetWindowTextLengthW(box) + 1, L'\0');
  w.resize(GetWindowTextW(box, w.data(), static_cast<int>(w.size())));
  return Narrow(w);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", start)) {
    out.push_back(text.substr(start, p - start));
    start = p + 2;
  }
  EXPECT_EQ(start, text.size()) << "text does not end in CR LF";
  return out;
}

std::string Stamp() {
  std::string s = "[";
  s += FormatDateTime(LocalNow(), "", "hh:mm:ss");
  return s + "]";
}

}  // namespace

TEST_F(OutputWindowTest, CreatedAtTheBottomCentreWithTheCurrentIpCaption) {
  ASSERT_EQ(OutputWindowHandle(), nullptr);
  ShowOutputWindow(true);
  HWND w = OutputWindowHandle();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_EQ(WindowTitle(w), "输出窗口" + kSpaces + "当前IP:192.168.1.23");

  int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  RECT r;
  GetWindowRect(w, &r);
  EXPECT_EQ(r.right - r.left, 980);
  EXPECT_EQ(r.bottom - r.top, 250);
  EXPECT_EQ(r.left, (sw - 980) / 2);
  EXPECT_EQ(r.top, sh - 250 - 50);
  // Inside the work area of its monitor (on a small screen: narrowed to it).
  RECT work = WorkAreaOf(w);
  EXPECT_TRUE(r.left >= work.left && r.top >= work.top && r.right <= work.right &&
              r.bottom <= work.bottom);

  LONG style = GetWindowLongW(w, GWL_STYLE), ex = GetWindowLongW(w, GWL_EXSTYLE);
  EXPECT_TRUE(ex & WS_EX_TOPMOST);
  EXPECT_TRUE(ex & WS_EX_TOOLWINDOW);
  EXPECT_TRUE(ex & WS_EX_APPWINDOW) << "must have a taskbar button";
  EXPECT_TRUE(style & WS_THICKFRAME);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_EQ(GetMenu(w), nullptr);

  HWND box = OutputBoxHandle();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(GetParent(box), w);
  EXPECT_EQ(ClassOf(box), Narrow(kLogViewClass));
  LONG bs = GetWindowLongW(box, GWL_STYLE);
  EXPECT_TRUE(bs & WS_VSCROLL);
  EXPECT_FALSE(bs & WS_HSCROLL) << "long lines must wrap";
  EXPECT_TRUE(GetWindowLongW(box, GWL_EXSTYLE) & WS_EX_CLIENTEDGE);
  // Read-only: typing changes nothing.
  SendMessageW(box, WM_CHAR, 'x', 0);
  EXPECT_EQ(GetWindowTextLengthW(box), 0);
  RECT b = ChildRect(box);
  EXPECT_EQ(b.left, 0);
  EXPECT_EQ(b.top, 0);
  EXPECT_EQ(b.right - b.left, 980 - 17);
  EXPECT_EQ(b.bottom - b.top, 250 - 35);
  EXPECT_EQ(OutputLogText(), "");
}

TEST_F(OutputWindowTest, BoxFollowsTheOuterSize) {
  ShowOutputWindow(true);
  SetWindowPos(OutputWindowHandle(), nullptr, 0, 0, 800, 400, SWP_NOMOVE | SWP_NOZORDER);
  RECT b = ChildRect(OutputBoxHandle());
  EXPECT_EQ(b.left, 0);
  EXPECT_EQ(b.top, 0);
  EXPECT_EQ(b.right - b.left, 783);
  EXPECT_EQ(b.bottom - b.top, 365);
}

TEST_F(OutputWindowTest, CaptionLabels) {
  ShowOutputWindow(true);
  SetOutputCaption("设备IP:", "10.0.0.7");
  EXPECT_EQ(WindowTitle(OutputWindowHandle()), "输出窗口" + kSpaces + "设备IP:10.0.0.7");
  SetOutputCaption("设备IP:", "");
  EXPECT_EQ(WindowTitle(OutputWindowHandle()), "输出窗口" + kSpaces + "设备IP:");
}

TEST_F(OutputWindowTest, ToggleAndShowKeepTheLog) {
  ShowOutputWindow(true);
  HWND w = OutputWindowHandle();
  OutputLog("kept");
  ShowOutputWindow(false);
  EXPECT_FALSE(IsWindowVisible(w));
  OutputLog("while hidden");  // a hidden window still collects lines
  ShowOutputWindow(false);
  EXPECT_TRUE(IsWindowVisible(w));
  ShowOutputWindow(true);
  EXPECT_TRUE(IsWindowVisible(w));
  ShowOutputWindow(false);
  ShowOutputWindow(true);
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_EQ(OutputWindowHandle(), w);
  auto lines = SplitLines(OutputLogText());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("]kept"), std::string::npos);
  EXPECT_NE(lines[1].find("]while hidden"), std::string::npos);
}

TEST_F(OutputWindowTest, ClosingDropsTheLogAndLaterLines) {
  OutputLog("before the window ever existed");
  ShowOutputWindow(true);
  EXPECT_EQ(OutputLogText(), "");
  OutputLog("one");
  SetOutputCaption("设备IP:", "10.0.0.7");
  // A worker's line still on its way when the window closes belongs to the closed log.
  std::thread([] { OutputLog("in flight"); }).join();
  SendMessageW(OutputWindowHandle(), WM_CLOSE, 0, 0);
  EXPECT_EQ(OutputWindowHandle(), nullptr);
  OutputLog("after close");
  std::thread([] { OutputLog("after close, worker"); }).join();
  PumpFor(50);

  ShowOutputWindow(false);  // a missing window is created and shown by either call
  ASSERT_NE(OutputWindowHandle(), nullptr);
  EXPECT_TRUE(IsWindowVisible(OutputWindowHandle()));
  PumpFor(50);
  EXPECT_EQ(OutputLogText(), "");
  EXPECT_EQ(WindowTitle(OutputWindowHandle()), "输出窗口" + kSpaces + "当前IP:192.168.1.23");
}

TEST_F(OutputWindowTest, LineFormat) {
  struct Case {
    std::string line, shown;
  } cases[] = {
      {"abc", "abc\r\n"},
      {"", "\r\n"},
      {"两行\r\n第二行", "两行\r\n第二行\r\n"},  // one stamp, two lines
      {"a\nb", "a\r\nb\r\n"},
      {"a\rb", "a\r\nb\r\n"},
      {"tail\n", "tail\r\n\r\n"},
      {std::string("NUL-A\0NUL-B", 11), "NUL-A<U+0000>NUL-B\r\n"},  // shown, not a cut
      {"脚本运行结束", "脚本运行结束\r\n"},
  };
  ShowOutputWindow(true);
  for (const auto& c : cases) {
    ClearLog();
    std::string before = Stamp();
    OutputLog(c.line);
    std::string after = Stamp();
    std::string text = OutputLogText();
    EXPECT_TRUE(text == before + c.shown || text == after + c.shown)
        << "line: " << c.line << "\nbox: " << text;
  }
  std::string stamp = Stamp();
  ASSERT_EQ(stamp.size(), 10u);
  EXPECT_EQ(stamp[3], ':');
  EXPECT_EQ(stamp[6], ':');
}

TEST_F(OutputWindowTest, ManyThreadsLoseNothingAndKeepTheirOrder) {
  ShowOutputWindow(true);
  OutputLog("first");
  constexpr int kThreads = 8, kLines = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string prefix = "t";
      prefix += std::to_string(t) + " ";
      for (int i = 0; i < kLines; ++i) OutputLog(prefix + std::to_string(i));
    });
  }
  // The UI thread serves nothing meanwhile, as in the shutdown wait: workers must not wait.
  for (auto& th : threads) th.join();
  OutputLog("last from the UI thread");
  ASSERT_TRUE(WaitForLines(kThreads * kLines + 2));
  PumpFor(50);

  auto lines = SplitLines(OutputLogText());
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines + 2));
  EXPECT_NE(lines.front().find("]first"), std::string::npos);
  std::map<int, int> next;
  for (size_t k = 1; k + 1 < lines.size(); ++k) {
    const std::string& l = lines[k];
    size_t close = l.find(']');
    ASSERT_EQ(l[0], '[');
    ASSERT_NE(close, std::string::npos);
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(l.c_str() + close + 1, "t%d %d", &t, &i), 2) << l;
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order or lost/doubled";
    next[t] = i + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
  // More text than an edit control keeps by default (32K characters): no limit of its own.
  EXPECT_GT(GetWindowTextLengthW(OutputBoxHandle()), 100000);
}

TEST_F(OutputWindowTest, ClearTakesLinesQueuedBeforeIt) {
  ShowOutputWindow(true);
  std::thread([] { OutputLog("queued before clear"); }).join();
  ClearLog();
  std::thread([] { OutputLog("after clear"); }).join();
  ASSERT_TRUE(WaitForLines(1));
  PumpFor(30);
  auto lines = SplitLines(OutputLogText());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("]after clear"), std::string::npos);
}

TEST_F(OutputWindowTest, WorkerCallsReachTheWindowThread) {
  ShowOutputWindow(true);
  OutputLog("x");
  std::thread([] {
    ClearLog();
    SetOutputCaption("设备IP:", "1.2.3.4");
    OutputLog("after a worker's clear");
  }).join();
  ASSERT_TRUE(PumpUntil([] {
    return WindowTitle(OutputWindowHandle()).ends_with("设备IP:1.2.3.4") &&
           OutputLogText().find("x\r\n") == std::string::npos &&
           OutputLogText().find("]after a worker's clear") != std::string::npos;
  }));
}

// The popup "日志菜单": opened by a right press in the box at the mouse + 3,3, three items;
// another thread reads it as a user would see it and closes it.
TEST_F(OutputWindowTest, RightPressOpensTheLogMenu) {
  ShowOutputWindow(true);
  HWND box = OutputBoxHandle();
  POINT at{40, 30};
  POINT screen = at;
  ClientToScreen(box, &screen);

  std::vector<std::string> items;
  RECT menuRect{};
  std::atomic<bool> found{false};
  std::thread closer([&] {
    HWND menu = WaitForWindow(L"#32768", nullptr);
    if (!menu) return;
    found = true;
    // The menu window exists a moment before it is placed and shown.
    for (int i = 0; i < 200 && !IsWindowVisible(menu); ++i) Sleep(10);
    GetWindowRect(menu, &menuRect);
    HMENU h = reinterpret_cast<HMENU>(SendMessageW(menu, MN_GETHMENU, 0, 0));
    for (int i = 0; i < GetMenuItemCount(h); ++i) {
      wchar_t text[64] = {};
      GetMenuStringW(h, i, text, 64, MF_BYPOSITION);
      items.push_back(Narrow(text));
    }
    PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
  });
  SendMessageW(box, WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(at.x, at.y));
  closer.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(items,
            (std::vector<std::string>{"清空日志(&L)", "复制全部(&C)", "保存日志(&S)…\tCtrl+S"}));
  EXPECT_EQ(menuRect.left, screen.x + 3);
  EXPECT_EQ(menuRect.top, screen.y + 3);
}

TEST_F(OutputWindowTest, MenuCommandsClearAndCopyUnicode) {
  ShowOutputWindow(true);
  HWND w = OutputWindowHandle();
  OutputLog("中文日志 line");
  OutputLog("second");
  std::string text = OutputLogText();

  // The commands as the menu sends them: its item ids in order clear, copy.
  HMENU probe = nullptr;
  std::thread finder([&] {
    HWND menu = WaitForWindow(L"#32768", nullptr);
    if (!menu) return;
    probe = reinterpret_cast<HMENU>(SendMessageW(menu, MN_GETHMENU, 0, 0));
    PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
  });
  SendMessageW(OutputBoxHandle(), WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(5, 5));
  finder.join();
  ASSERT_NE(probe, nullptr);
  UINT clearId = GetMenuItemID(probe, 0), copyId = GetMenuItemID(probe, 1);

  PutClipboardText(L"old");
  SendMessageW(w, WM_COMMAND, MAKEWPARAM(copyId, 0), 0);
  EXPECT_EQ(ClipboardUnicodeText(), text);

  SendMessageW(w, WM_COMMAND, MAKEWPARAM(clearId, 0), 0);
  EXPECT_EQ(OutputLogText(), "");
  SendMessageW(w, WM_COMMAND, MAKEWPARAM(copyId, 0), 0);
  EXPECT_EQ(ClipboardUnicodeText(), "") << "an empty log copies an empty text";
}

TEST_F(OutputWindowTest, CtrlAAndCtrlCInTheBox) {
  ShowOutputWindow(true);
  HWND box = OutputBoxHandle();
  OutputLog("选中 all");
  OutputLog("of it");
  std::string text = OutputLogText();
  ASSERT_TRUE(PumpUntil([&] { return BoxText() == text; }));

  BYTE keys[256];
  GetKeyboardState(keys);
  BYTE saved = keys[VK_CONTROL];
  keys[VK_CONTROL] = 0x80;
  SetKeyboardState(keys);
  PutClipboardText(L"old");
  SendMessageW(box, WM_KEYDOWN, 'C', 0);
  EXPECT_EQ(ClipboardUnicodeText(), "old") << "nothing selected, nothing copied";
  SendMessageW(box, WM_KEYDOWN, 'A', 0);
  SendMessageW(box, WM_KEYDOWN, 'C', 0);
  keys[VK_CONTROL] = saved;
  SetKeyboardState(keys);
  EXPECT_EQ(ClipboardUnicodeText(), text);
}

// "保存日志…": the save dialog, filled in and confirmed by another thread; the file holds the
// log as UTF-8.
TEST_F(OutputWindowTest, SaveLogWritesUtf8) {
  ShowOutputWindow(true);
  OutputLog("保存 this");
  OutputLog("and this");
  std::string text = OutputLogText();

  const testsupport::TempDir temp;
  const std::wstring path = Widen(temp.File("输出日志_test.txt"));

  HMENU probe = nullptr;
  std::thread finder([&] {
    HWND menu = WaitForWindow(L"#32768", nullptr);
    if (!menu) return;
    probe = reinterpret_cast<HMENU>(SendMessageW(menu, MN_GETHMENU, 0, 0));
    PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
  });
  SendMessageW(OutputBoxHandle(), WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(5, 5));
  finder.join();
  ASSERT_NE(probe, nullptr);
  UINT saveId = GetMenuItemID(probe, 2);
  // The Script button's dialog, 800 x 500, came first: file dialogs opened later in the run
  // may keep its size, too tall for the corner of a window at the bottom of the screen.
  std::thread script([&] { SelectScriptFile(state_); });
  HWND scriptDialog = WaitForWindow(L"#32770", L"选择脚本文件");
  for (int i = 0; i < 100 && scriptDialog; ++i) {
    RECT r;
    GetWindowRect(scriptDialog, &r);
    if (r.bottom - r.top == 500) break;
    Sleep(20);
  }
  if (scriptDialog) PostMessageW(scriptDialog, WM_COMMAND, IDCANCEL, 0);
  script.join();

  std::atomic<bool> dialogSeen{false};
  RECT dialogRect{};
  std::thread filler([&] {
    HWND dlg = WaitForWindow(L"#32770", L"保存日志");
    if (!dlg) return;
    dialogSeen = true;
    // Opened from a window at the screen's bottom, it still fits on the screen.
    auto onScreen = [&] {
      GetWindowRect(dlg, &dialogRect);
      return IsWindowVisible(dlg) && dialogRect.left >= 0 && dialogRect.top >= 0 &&
             dialogRect.right <= GetSystemMetrics(SM_CXSCREEN) &&
             dialogRect.bottom <= GetSystemMetrics(SM_CYSCREEN);
    };
    for (int i = 0; i < 100 && !onScreen(); ++i) Sleep(20);
    Sleep(200);
    // The file-name box: edt1 in older dialogs, the combo cmb13 in newer ones.
    SendMessageW(dlg, CDM_SETCONTROLTEXT, 0x480, reinterpret_cast<LPARAM>(path.c_str()));
    SendMessageW(dlg, CDM_SETCONTROLTEXT, 0x47c, reinterpret_cast<LPARAM>(path.c_str()));
    PostMessageW(dlg, WM_COMMAND, IDOK, 0);
  });
  SendMessageW(OutputWindowHandle(), WM_COMMAND, MAKEWPARAM(saveId, 0), 0);
  filler.join();
  ASSERT_TRUE(dialogSeen);
  EXPECT_GE(dialogRect.top, 0);
  EXPECT_LE(dialogRect.bottom, GetSystemMetrics(SM_CYSCREEN)) << "buttons below the screen";
  EXPECT_GE(dialogRect.left, 0);
  EXPECT_LE(dialogRect.right, GetSystemMetrics(SM_CXSCREEN));

  HANDLE f =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  std::string bytes(GetFileSize(f, nullptr), '\0');
  DWORD got = 0;
  ReadFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(f);
  DeleteFileW(path.c_str());
  EXPECT_EQ(bytes, "\xEF\xBB\xBF" + text);
}

namespace {

int ScrollPos(HWND box) {
  SCROLLINFO si{};
  si.cbSize = sizeof si;
  si.fMask = SIF_ALL;
  GetScrollInfo(box, SB_VERT, &si);
  return si.nPos;
}
int ScrollMax(HWND box) {
  SCROLLINFO si{};
  si.cbSize = sizeof si;
  si.fMask = SIF_ALL;
  GetScrollInfo(box, SB_VERT, &si);
  return si.nMax - static_cast<int>(si.nPage) + 1;
}

void WorkerLines(const std::string& prefix, int n) {
  std::thread([&] {
    for (int i = 0; i < n; ++i) OutputLog(prefix + std::to_string(i));
  }).join();
}

void WithCtrl(const std::function<void()>& keys) {
  BYTE state[256];
  GetKeyboardState(state);
  BYTE saved = state[VK_CONTROL];
  state[VK_CONTROL] = 0x80;
  SetKeyboardState(state);
  keys();
  state[VK_CONTROL] = saved;
  SetKeyboardState(state);
}

}  // namespace

// A reader scrolled up, or with lines selected, keeps what they see while lines arrive;
// back at the end the view follows again.
TEST_F(OutputWindowTest, FollowsTheEndOnlyWhileTheViewIsThere) {
  ShowOutputWindow(true);
  HWND box = OutputBoxHandle();
  WorkerLines("first ", 200);
  ASSERT_TRUE(WaitForLines(200));
  PumpFor(30);
  EXPECT_EQ(ScrollPos(box), ScrollMax(box)) << "follows while at the end";

  for (int i = 0; i < 20; ++i) SendMessageW(box, WM_VSCROLL, SB_LINEUP, 0);
  const int readingAt = ScrollPos(box);
  ASSERT_LT(readingAt, ScrollMax(box));
  WorkerLines("while reading ", 100);
  ASSERT_TRUE(WaitForLines(300));
  PumpFor(30);
  EXPECT_EQ(ScrollPos(box), readingAt) << "the view moved under the reader";

  SendMessageW(box, WM_KEYDOWN, VK_END, 0);
  WorkerLines("back at the end ", 50);
  ASSERT_TRUE(WaitForLines(350));
  PumpFor(30);
  EXPECT_EQ(ScrollPos(box), ScrollMax(box)) << "following did not resume";

  // A selection made at the end holds the view and the selection.
  SendMessageW(box, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 5));
  SendMessageW(box, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(10, 60));
  SendMessageW(box, WM_LBUTTONUP, 0, MAKELPARAM(10, 60));
  const int selectedAt = ScrollPos(box);
  PutClipboardText(L"old");
  WithCtrl([&] { SendMessageW(box, WM_KEYDOWN, 'C', 0); });
  const std::string selected = ClipboardUnicodeText();
  ASSERT_NE(selected, "old");
  EXPECT_NE(selected.find("]back at the end "), std::string::npos) << selected;
  WorkerLines("under a selection ", 50);
  ASSERT_TRUE(WaitForLines(400));
  PumpFor(30);
  EXPECT_EQ(ScrollPos(box), selectedAt);
  WithCtrl([&] { SendMessageW(box, WM_KEYDOWN, 'C', 0); });
  EXPECT_EQ(ClipboardUnicodeText(), selected) << "the selection changed";

  // A click drops the selection; at the end the view follows again.
  SendMessageW(box, WM_KEYDOWN, VK_END, 0);
  SendMessageW(box, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 5));
  SendMessageW(box, WM_LBUTTONUP, 0, MAKELPARAM(10, 5));
  WorkerLines("after the click ", 50);
  ASSERT_TRUE(WaitForLines(450));
  PumpFor(30);
  EXPECT_EQ(ScrollPos(box), ScrollMax(box));
}

// One long line shows its beginning and its size; the log keeps all of it.
TEST_F(OutputWindowTest, LongLinesAreCutInTheBoxAndKeptWholeInTheLog) {
  ShowOutputWindow(true);
  for (size_t size : {50'000u, 900'000u}) {
    ClearLog();
    std::string line(size, 'x');
    line.replace(3998, 3, "中");  // a cut that must not split a character
    OutputLog(line);
    OutputLog("next");
    ASSERT_TRUE(WaitForLines(2));
    const auto shown = SplitLines(BoxText());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_LT(shown[0].size(), 4200u);
    EXPECT_NE(shown[0].find("此行共 " + std::to_string(size + 10) + " 字节"), std::string::npos)
        << shown[0].substr(3990);
    EXPECT_EQ(OutputLogText().find(line), 10u) << "the log lost part of the line";
    EXPECT_NE(shown[1].find("]next"), std::string::npos);
  }
  // A line made of line breaks: the box shows the first thousand and notes the rest.
  ClearLog();
  OutputLog(std::string(5000, '\n'));
  ASSERT_TRUE(WaitForLines(1001));
  PumpFor(30);
  const auto shown = SplitLines(BoxText());
  ASSERT_EQ(shown.size(), 1001u);
  EXPECT_NE(shown.back().find("还有 4001 行未显示"), std::string::npos) << shown.back();
  EXPECT_EQ(SplitLines(OutputLogText()).size(), 5001u);
}

// A peer's right-to-left override would turn the rest of the line around in the box: there
// it is written out; the saved log keeps the bytes as they came.
TEST_F(OutputWindowTest, ReorderingCharactersAreShownNotObeyedInTheBox) {
  ShowOutputWindow(true);
  ClearLog();
  OutputLog("evil \u202egnp.exe");
  ASSERT_TRUE(WaitForLines(1));
  EXPECT_NE(BoxText().find("]evil <U+202E>gnp.exe"), std::string::npos) << BoxText();
  EXPECT_NE(OutputLogText().find("]evil \u202egnp.exe"), std::string::npos);
}

// The box keeps the newest lines up to the settings key; "复制全部" and the log keep all.
TEST_F(OutputWindowTest, BoxKeepsTheNewestLinesUpToTheSettingsKey) {
  const testsupport::TempDir temp;
  state_.settings.iniPath = temp.File("output-limit.ini");
  ASSERT_TRUE(WriteIniString(state_.settings.iniPath, "设置", "输出窗口行数", "100"));
  ShowOutputWindow(true);
  WorkerLines("n ", 250);
  ASSERT_TRUE(PumpUntil([] { return BoxText().find("]n 249\r\n") != std::string::npos; }));
  PumpFor(30);
  const auto shown = SplitLines(BoxText());
  ASSERT_EQ(shown.size(), 100u);
  EXPECT_NE(shown.front().find("]n 150"), std::string::npos) << shown.front();
  EXPECT_EQ(SplitLines(OutputLogText()).size(), 250u);
  PutClipboardText(L"old");
  CopyLogToClipboard();
  EXPECT_EQ(ClipboardUnicodeText(), OutputLogText());
  DeleteFileW(Widen(state_.settings.iniPath).c_str());
}

// A peer posting without end cannot fill the memory: the log keeps to its bound, drops its
// oldest lines and says how many; a clear starts the count again.
TEST_F(OutputWindowTest, TheWholeLogKeepsToItsBoundAndCountsWhatItDropped) {
  SetOutputLogLimit(size_t(1) << 20);
  ShowOutputWindow(true);
  const std::string pad(100, 'p');
  WorkerLines(pad + " n ", 20000);
  const std::string log = OutputLogText();
  EXPECT_LE(log.size(), size_t(1) << 20);
  ASSERT_EQ(log.rfind("…(本次日志超过 1 MB，更早的 ", 0), 0u) << log.substr(0, 80);
  const size_t dropped = std::strtoull(log.c_str() + log.find("更早的 ") + 10, nullptr, 10);
  const auto lines = SplitLines(log);
  EXPECT_EQ(dropped + lines.size() - 1, 20000u) << "every line kept or counted";
  EXPECT_NE(lines.back().find(" n 19999"), std::string::npos) << "the newest are kept";
  ClearLog();
  OutputLog("after");
  EXPECT_EQ(SplitLines(OutputLogText()).size(), 1u);
  SetOutputLogLimit(kDefaultOutputLogBytes);
}

// The box's text is UTF-16, twice the log's for ASCII: with long lines it would hold many
// times the log's bound. It keeps to an eighth of the bound, its newest lines, while the
// log keeps many more of them.
TEST_F(OutputWindowTest, TheBoxKeepsToItsShareOfTheBound) {
  SetOutputLogLimit(size_t(1) << 20);
  ShowOutputWindow(true);
  WorkerLines(std::string(3900, 'w') + " n ", 400);
  ASSERT_TRUE(PumpUntil([] { return BoxText().find(" n 399\r\n") != std::string::npos; }));
  PumpFor(30);
  const auto shown = SplitLines(BoxText());
  const size_t perLine = (3900 + 20) * sizeof(wchar_t) + 64;
  EXPECT_LE(shown.size(), (size_t(1) << 17) / perLine + 1);
  EXPECT_GE(shown.size(), (size_t(1) << 17) / perLine / 2);
  EXPECT_NE(shown.back().find(" n 399"), std::string::npos) << "the newest are kept";
  EXPECT_GT(SplitLines(OutputLogText()).size(), 3 * shown.size());
  SetOutputLogLimit(kDefaultOutputLogBytes);
}

TEST_F(OutputWindowTest, CtrlSOpensTheSaveDialog) {
  ShowOutputWindow(true);
  std::atomic<bool> seen{false};
  std::thread closer([&] {
    HWND dlg = WaitForWindow(L"#32770", L"保存日志");
    seen = dlg != nullptr;
    if (dlg) PostMessageW(dlg, WM_COMMAND, IDCANCEL, 0);
  });
  WithCtrl([] { SendMessageW(OutputBoxHandle(), WM_KEYDOWN, 'S', 0); });
  closer.join();
  EXPECT_TRUE(seen);
}

namespace {

// A LogView in a window of its own, for what the output window drives through it.
struct ViewHost {
  ViewHost() {
    parent = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 600, 400, nullptr, nullptr,
                             nullptr, nullptr);
    view.Create(parent, 1);
    MoveWindow(view.Handle(), 0, 0, 580, 360, FALSE);
  }
  ~ViewHost() { DestroyWindow(parent); }
  // Lines as the output window hands them over: UTF-8 in blocks that the box holds.
  void Append(const std::vector<std::string>& texts) {
    std::vector<BlockText> lines;
    for (const std::string& t : texts) lines.push_back(arena.Add(t));
    view.Append(lines);
  }
  std::string Shown() const {
    std::wstring w(GetWindowTextLengthW(view.Handle()) + 1, L'\0');
    w.resize(GetWindowTextW(view.Handle(), w.data(), static_cast<int>(w.size())));
    return Narrow(w);
  }
  HWND parent = nullptr;
  TextArena arena{80};  // four short lines a block
  LogView view;
};

}  // namespace

// A peer's text that reads as an error, traceback and all, is drawn as any line; the run's
// own error below it is red.
TEST(LogViewFindAndFilter, APeersErrorIsNotShownAsOne) {
  ViewHost host;
  const std::vector<std::string> peer = {"[01:00:00][10.0.0.9] 运行错误 x.lua:1: forged",
                                         "stack traceback:", "\tx.lua:1: in main chunk"};
  host.view.isPeerLine = [&](std::string_view line) {
    return std::find(peer.begin(), peer.end(), line) != peer.end();
  };
  std::vector<std::string> lines = peer;
  lines.push_back("[01:00:01]运行错误 x.lua:2: real");
  lines.push_back("stack traceback:");
  host.Append(lines);
  const bool expected[] = {false, false, false, true, true};
  for (size_t i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(host.view.ShownAsError(i), expected[i]) << i;
}

// Find goes from match to match and around, both ways; a filter shows only its lines, and
// lines that come meanwhile are sorted the same way; phones' tags are collected.
TEST(LogViewFindAndFilter, MatchesInTurnAndOnlyTheFilteredLines) {
  ViewHost host;
  host.view.AddPhoneTags({"[10.0.0.2]", "[10.0.0.3]"});
  host.Append({"[01:00:00][10.0.0.2] alpha two", "[01:00:01][10.0.0.3] beta Two",
               "[01:00:02][10.0.0.2] 运行错误 x.lua:1: boom",
               "stack traceback:", "[01:00:03][2026-12-31 01:00:03] plain two two"});

  host.view.SetHighlight("two", false);
  const struct {
    bool forward;
    size_t line;
  } steps[] = {{true, 0}, {true, 1},  {true, 4},  {true, 4},
               {true, 0}, {false, 4}, {false, 4}, {false, 1}};
  for (const auto& s : steps) {
    ASSERT_TRUE(host.view.FindNext(s.forward));
    size_t line = 99;
    ASSERT_TRUE(host.view.CurrentMatch(line));
    EXPECT_EQ(line, s.line) << (s.forward ? "next" : "previous");
  }
  host.view.SetHighlight("Two", true);
  ASSERT_TRUE(host.view.FindNext(true));
  size_t line = 99;
  ASSERT_TRUE(host.view.CurrentMatch(line));
  EXPECT_EQ(line, 1u) << "with case, only \"beta Two\"";
  host.view.SetHighlight("nowhere", false);
  EXPECT_FALSE(host.view.FindNext(true));

  const struct {
    const char* text;
    const char* tag;
    const char* shown;
  } filters[] = {
      {"TWO", "",
       "[01:00:00][10.0.0.2] alpha two\r\n[01:00:01][10.0.0.3] beta Two\r\n"
       "[01:00:03][2026-12-31 01:00:03] plain two two\r\n"},
      {"", "[10.0.0.2]",
       "[01:00:00][10.0.0.2] alpha two\r\n[01:00:02][10.0.0.2] 运行错误 x.lua:1: boom\r\n"
       "stack traceback:\r\n"},
      {"two", "[10.0.0.3]", "[01:00:01][10.0.0.3] beta Two\r\n"},
  };
  for (const auto& f : filters) {
    host.view.SetFilter(f.text, f.tag);
    EXPECT_EQ(host.Shown(), f.shown) << f.text << f.tag;
  }
  host.Append({"[01:00:04][10.0.0.3] two more", "[01:00:05][10.0.0.2] two also"});
  EXPECT_EQ(host.Shown(), "[01:00:01][10.0.0.3] beta Two\r\n[01:00:04][10.0.0.3] two more\r\n");
  host.view.SetFilter("", "");
  EXPECT_EQ(host.view.LineCount(), 7u) << "every line back, those that came meanwhile too";
  // A script's own "[...] " is no phone.
  host.view.SetFilter("", "[2026-12-31 01:00:03]");
  EXPECT_EQ(host.Shown(), "");
}

// The box keeps the blocks of the lines it holds and lets each go with its last line; with a
// filter set, the lines shown go with the lines they are among, so none outlives its block.
// Its text leaves as UTF-16, whatever the characters.
TEST(LogViewStore, HoldsTheBlocksOfItsLinesAndNoMore) {
  ViewHost host;
  host.view.SetLineLimit(3);
  std::vector<std::weak_ptr<const TextBlock>> blocks;
  std::vector<const TextBlock*> kept;  // the blocks of lines 5 to 7
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) {
    texts.push_back((i % 2 ? "skip " : "keep ") + std::to_string(i) + " 日志😀");
    BlockText line = host.arena.Add(texts.back());
    blocks.push_back(line.block);
    if (i >= 5) kept.push_back(line.block.get());
    host.view.Append({line});
    line = {};
    if (i == 3) host.view.SetFilter("keep", "");
  }
  host.arena.Reset();
  // Lines 5, 6, 7 are kept; of those the filter shows 6.
  EXPECT_EQ(host.Shown(), texts[6] + "\r\n");
  ASSERT_TRUE(blocks[0].expired()) << "no block let go";
  for (int i = 0; i < 8; ++i) {
    const bool needed = std::find(kept.begin(), kept.end(), blocks[i].lock().get()) != kept.end();
    EXPECT_NE(blocks[i].expired(), needed) << "line " << i << "'s block";
  }
  host.view.SetFilter("", "");
  const std::string all = texts[5] + "\r\n" + texts[6] + "\r\n" + texts[7] + "\r\n";
  EXPECT_EQ(host.Shown(), all);
  EXPECT_EQ(static_cast<size_t>(GetWindowTextLengthW(host.view.Handle())), Utf8ToWide(all).size());
  host.view.Clear();
  for (const auto& block : blocks) EXPECT_TRUE(block.expired());
}

// Ctrl+F opens the bar under the box, its boxes search and filter, Esc closes it and shows
// every line again.
TEST_F(OutputWindowTest, CtrlFOpensTheFindBarAndEscClosesIt) {
  ShowOutputWindow(true);
  HWND window = OutputWindowHandle();
  HWND box = OutputBoxHandle();
  SetOutputPhoneTags({"[10.0.0.2]", "[10.0.0.3]"});
  for (const char* line : {"[10.0.0.2] alpha", "[10.0.0.3] beta", "[10.0.0.2] gamma beta"})
    OutputLog(line);
  ASSERT_TRUE(WaitForLines(3));
  const std::string all = BoxText();
  RECT before;
  GetWindowRect(box, &before);

  BYTE keys[256];
  GetKeyboardState(keys);
  keys[VK_CONTROL] = 0x80;
  SetKeyboardState(keys);
  SendMessageW(box, WM_KEYDOWN, 'F', 0);
  keys[VK_CONTROL] = 0;
  SetKeyboardState(keys);
  HWND bar = FindWindowExW(window, nullptr, kFindBarClass, nullptr);
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(IsWindowVisible(bar));
  RECT after;
  GetWindowRect(box, &after);
  EXPECT_LT(after.bottom - after.top, before.bottom - before.top) << "the bar takes its place";

  auto set = [&](int id, const wchar_t* text) {
    SendMessageW(GetDlgItem(bar, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
  };
  set(kFindBarSearch, L"nowhere");
  EXPECT_EQ(WindowTitle(GetDlgItem(bar, kFindBarStatus)), "无匹配");
  set(kFindBarSearch, L"BETA");
  EXPECT_EQ(WindowTitle(GetDlgItem(bar, kFindBarStatus)), "");
  set(kFindBarFilter, L"beta");
  EXPECT_EQ(SplitLines(BoxText()).size(), 2u) << BoxText();
  set(kFindBarFilter, L"");
  // The phones of the run, to show one of them alone.
  HWND phone = GetDlgItem(bar, kFindBarPhone);
  EXPECT_TRUE(IsWindowVisible(phone));
  ASSERT_EQ(SendMessageW(phone, CB_GETCOUNT, 0, 0), 3);
  SendMessageW(phone, CB_SETCURSEL, 2, 0);  // "[10.0.0.3]"
  SendMessageW(bar, WM_COMMAND, MAKEWPARAM(kFindBarPhone, CBN_SELCHANGE),
               reinterpret_cast<LPARAM>(phone));
  EXPECT_EQ(SplitLines(BoxText()).size(), 1u) << BoxText();

  SendMessageW(GetDlgItem(bar, kFindBarSearch), WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_FALSE(IsWindowVisible(bar));
  EXPECT_EQ(BoxText(), all);
  GetWindowRect(box, &after);
  EXPECT_EQ(after.bottom - after.top, before.bottom - before.top);
}

// A place the user left the window in is kept in "输出窗口位置" and used again, inside the
// screen.
TEST_F(OutputWindowTest, ThePlaceIsKeptAndRestoredInsideTheScreen) {
  const testsupport::TempDir temp;
  state_.settings.iniPath = temp.File("output-place.ini");
  ShowOutputWindow(true);
  HWND w = OutputWindowHandle();
  SendMessageW(w, WM_EXITSIZEMOVE, 0, 0);
  EXPECT_EQ(ReadIniString(state_.settings.iniPath, "设置", "输出窗口位置", "none"), "none")
      << "not moved: nothing written";
  SetWindowPos(w, nullptr, 100, 120, 1233, 631, SWP_NOZORDER);
  SendMessageW(w, WM_EXITSIZEMOVE, 0, 0);
  EXPECT_EQ(ReadIniString(state_.settings.iniPath, "设置", "输出窗口位置", ""), "100,120,1233,631");
  DestroyWindow(w);
  PumpFor(20);

  ShowOutputWindow(true);
  RECT r;
  GetWindowRect(OutputWindowHandle(), &r);
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 120);
  EXPECT_EQ(r.right - r.left, 1233);
  EXPECT_EQ(r.bottom - r.top, 631);
  DestroyWindow(OutputWindowHandle());
  PumpFor(20);

  // Left on a monitor that is gone.
  ASSERT_TRUE(
      WriteIniString(state_.settings.iniPath, "设置", "输出窗口位置", "5000,-3000,800,400"));
  ShowOutputWindow(true);
  GetWindowRect(OutputWindowHandle(), &r);
  const RECT work = WorkAreaOf(OutputWindowHandle());
  EXPECT_TRUE(r.left >= work.left && r.top >= work.top && r.right <= work.right &&
              r.bottom <= work.bottom)
      << r.left << "," << r.top;
  EXPECT_EQ(r.right - r.left, 800);
  DeleteFileW(Widen(state_.settings.iniPath).c_str());
}
