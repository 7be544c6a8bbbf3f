// The toolbar window in this process: its properties after start-up, its buttons, which
// command each click reaches, the start-up order around the local address, and shutdown.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <deque>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/settings.h"
#include "controls/image_button_kit.h"
#include "platform/modal_loop.h"
#include "output_window.h"
#include "support/temp_dir.h"
#include "support/window_driver.h"
#include "toolbar_window.h"
#include "platform/ui_task.h"

using namespace zorulua;

namespace {

std::vector<int> gCalls;
template <int N>
void Record(Toolbar&) {
  gCalls.push_back(N);
}

void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// A folder of its own for each toolbar; they all go when the test program ends.
std::string TempProgramDir() {
  static std::deque<testsupport::TempDir> dirs;
  return dirs.emplace_back().Path();
}

ToolbarOptions QuietOptions() {
  ToolbarOptions o;
  o.programDir = TempProgramDir();
  o.quitOnDestroy = false;
  o.startupPoll = false;
  o.show = false;  // Wine takes two seconds to destroy a shown window without a WM
  o.localIps = [] { return std::vector<std::string>{"127.0.0.1"}; };
  return o;
}

class ToolbarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(KitStartup());
    InitUiTasks();
  }
  void Start(ToolbarOptions options = QuietOptions()) {
    toolbar = std::make_unique<Toolbar>(std::move(options));
    window = CreateToolbarWindow(*toolbar);
    ASSERT_NE(window, nullptr);
    Pump();
  }
  void TearDown() override {
    toolbar.reset();
    gCalls.clear();
  }
  void ClickAt(POINT p) {
    SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(p.x, p.y));
    SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(p.x, p.y));
  }
  POINT Centre(int button) {
    RECT r = ButtonRect(toolbar->buttons[static_cast<std::size_t>(button - 1)]);
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }
  void RecordCommands() {
    toolbar->commands = {Record<1>, Record<2>, Record<3>, Record<4>, Record<5>, Record<6>};
  }

  std::unique_ptr<Toolbar> toolbar;
  HWND window = nullptr;
};

TEST_F(ToolbarTest, WindowProperties) {
  Start();
  wchar_t text[64] = {};
  GetClassNameW(window, text, 64);
  EXPECT_STREQ(text, L"zorulua");
  GetWindowTextW(window, text, 64);
  EXPECT_STREQ(text, L"脚本编辑工具栏");
  RECT r;
  GetWindowRect(window, &r);
  EXPECT_EQ(r.right - r.left, 265);
  EXPECT_EQ(r.bottom - r.top, 52);
  EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - 265) / 2);
  EXPECT_EQ(r.top, -7);
  LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  LONG_PTR ex = GetWindowLongPtrW(window, GWL_EXSTYLE);
  EXPECT_NE(style & WS_POPUP, 0);
  EXPECT_EQ(style & (WS_CAPTION | WS_THICKFRAME | WS_BORDER), 0);
  EXPECT_NE(ex & WS_EX_TOPMOST, 0);
  EXPECT_NE(ex & WS_EX_TOOLWINDOW, 0) << "no taskbar button";
  EXPECT_EQ(ex & WS_EX_APPWINDOW, 0);
  EXPECT_NE(ex & WS_EX_LAYERED, 0) << "the rounded ends show the desktop";
  EXPECT_EQ(GetWindow(window, GW_OWNER), nullptr);
  EXPECT_EQ(toolbar->host.Window(), window);
  EXPECT_EQ(toolbar->state.localIp.Get(), "127.0.0.1");
  EXPECT_EQ(toolbar->session.LoopCount(), 0);
}

TEST_F(ToolbarTest, ShownToolbarIsVisibleAtTheTopEdge) {
  ToolbarOptions o = QuietOptions();
  o.show = true;
  Start(std::move(o));
  EXPECT_TRUE(IsWindowVisible(window));
  RECT r;
  GetWindowRect(window, &r);
  EXPECT_EQ(r.top, -7);
}

// After the displays change (a monitor unplugged, a lower resolution), the toolbar and the
// output window are not left beyond the screen's edge, where they could not be dragged back;
// windows still on the screen stay where they are.
TEST_F(ToolbarTest, ADisplayChangeBringsWindowsBackOnTheScreen) {
  Start();
  ShowOutputWindow(true);
  Pump();
  HWND output = OutputWindowHandle();
  ASSERT_NE(output, nullptr);
  RECT before;
  GetWindowRect(window, &before);
  SendMessageW(window, WM_DISPLAYCHANGE, 32, MAKELPARAM(1920, 1080));
  RECT same;
  GetWindowRect(window, &same);
  EXPECT_EQ(same.top, -7) << "a toolbar on the screen stays, 7 px above the edge";
  EXPECT_EQ(same.left, before.left);

  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  for (HWND w : {window, output}) {
    SetWindowPos(w, nullptr, sw + 500, sh + 300, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessageW(w, WM_DISPLAYCHANGE, 32, MAKELPARAM(sw, sh));
    RECT r;
    GetWindowRect(w, &r);
    EXPECT_LE(r.right, sw);
    EXPECT_LE(r.bottom, sh);
    EXPECT_GE(r.left, 0);
  }
  DestroyWindow(output);
  Pump();
}

// A line the user has to see (the device window's notes) opens the output window: lines to
// a window that does not exist are lost; from a worker it arrives all the same.
TEST_F(ToolbarTest, ANoticeOpensTheOutputWindowForItsLine) {
  Start();
  if (HWND old = OutputWindowHandle()) DestroyWindow(old);
  Pump();
  toolbar->ui.OutputLog("lost: no window");
  toolbar->ui.Notice("设备组最多64台,其余1台已忽略");
  ASSERT_NE(OutputWindowHandle(), nullptr);
  EXPECT_TRUE(IsWindowVisible(OutputWindowHandle()));
  std::thread([&] { toolbar->ui.Notice("from a worker"); }).join();
  RunPendingUiTasks();
  const std::string log = OutputLogText();
  EXPECT_EQ(log.find("lost"), std::string::npos);
  EXPECT_NE(log.find("]设备组最多64台,其余1台已忽略\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]from a worker\r\n"), std::string::npos) << log;
  DestroyWindow(OutputWindowHandle());
  Pump();
}

TEST_F(ToolbarTest, ButtonsSitInTheirBoxesAndOnlyStopStartsDisabled) {
  Start();
  const int lefts[] = {24, 60, 96, 132, 168, 204};
  std::vector<ControlId> ids;
  for (int i = 0; i < 6; ++i) {
    RECT r = ButtonRect(toolbar->buttons[static_cast<std::size_t>(i)]);
    EXPECT_EQ(r.left, lefts[i]) << i + 1;
    EXPECT_EQ(r.top, 8) << i + 1;
    EXPECT_EQ(r.right - r.left, 37) << i + 1;
    EXPECT_EQ(r.bottom - r.top, 40) << i + 1;
    EXPECT_EQ(ButtonDisabled(toolbar->buttons[static_cast<std::size_t>(i)]), i + 1 == 2) << i + 1;
    ids.push_back(ButtonId(toolbar->buttons[static_cast<std::size_t>(i)]));
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST_F(ToolbarTest, EachClickReachesItsCommandAndDisabledStopNone) {
  Start();
  RecordCommands();
  for (int button = 1; button <= 6; ++button) ClickAt(Centre(button));
  EXPECT_EQ(gCalls, (std::vector<int>{1, 3, 4, 5, 6}));
  gCalls.clear();
  // As a run starts: Run off, Stop on.
  toolbar->ui.SetButtonDisabled(ToolbarButton::kStop, false);
  toolbar->ui.SetButtonDisabled(ToolbarButton::kRun, true);
  ClickAt(Centre(1));
  ClickAt(Centre(2));
  EXPECT_EQ(gCalls, (std::vector<int>{2}));
}

TEST_F(ToolbarTest, EnterAndSpaceOnTheFocusedButton) {
  Start();
  RecordCommands();
  ClickAt(Centre(4));
  SendMessageW(window, WM_KEYDOWN, VK_RETURN, 0);
  SendMessageW(window, WM_KEYDOWN, VK_SPACE, 0);
  SendMessageW(window, WM_KEYUP, VK_SPACE, 0);
  EXPECT_EQ(gCalls, (std::vector<int>{4, 4, 4}));
}

TEST_F(ToolbarTest, DispatchIgnoresOtherKindsAndUnknownIds) {
  Start();
  RecordCommands();
  ControlId log = ButtonId(toolbar->buttons[2]);
  DispatchToolbarClick(*toolbar, window, log, 0, 0, static_cast<ControlKind>(3));
  DispatchToolbarClick(*toolbar, window, 12345, 0, 0, ControlKind::kImageButton);
  EXPECT_TRUE(gCalls.empty());
  DispatchToolbarClick(*toolbar, window, log, 0, 0, ControlKind::kImageButton);
  EXPECT_EQ(gCalls, (std::vector<int>{3}));
}

TEST_F(ToolbarTest, CommandTableMatchesTheButtons) {
  const wchar_t* tips[] = {L"运行", L"停止", L"日志/编辑器", L"选择脚本", L"选择设备", L"退出"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(static_cast<int>(kToolbarCommands[static_cast<std::size_t>(i)].number), i + 1);
    EXPECT_STREQ(kToolbarCommands[static_cast<std::size_t>(i)].tooltip, tips[i]);
    EXPECT_NE(kToolbarCommands[static_cast<std::size_t>(i)].run, nullptr);
  }
}

// The tips as the tooltip control of the toolbar holds them: one per button, over its box.
TEST_F(ToolbarTest, EachButtonHasItsTooltip) {
  Start();
  HWND tips = nullptr;
  for (HWND w = FindWindowExW(nullptr, nullptr, TOOLTIPS_CLASSW, nullptr); w && !tips;
       w = FindWindowExW(nullptr, w, TOOLTIPS_CLASSW, nullptr)) {
    if (GetWindow(w, GW_OWNER) == window) tips = w;
  }
  ASSERT_NE(tips, nullptr) << "no tooltip control for the toolbar";
  const char* texts[] = {"运行", "停止", "日志/编辑器", "选择脚本", "选择设备", "退出"};
  int count = static_cast<int>(SendMessageW(tips, TTM_GETTOOLCOUNT, 0, 0));
  ASSERT_EQ(count, 6);
  for (int i = 0; i < count; ++i) {
    wchar_t text[80] = {};
    TTTOOLINFOW ti{};
    ti.cbSize = TTTOOLINFOW_V2_SIZE;
    ti.lpszText = text;
    ASSERT_TRUE(SendMessageW(tips, TTM_ENUMTOOLSW, i, reinterpret_cast<LPARAM>(&ti)));
    // Which button a tool stands for: the one whose box it covers.
    int button = -1;
    for (int b = 0; b < 6; ++b) {
      RECT r = ButtonRect(toolbar->buttons[static_cast<std::size_t>(b)]);
      if (EqualRect(&r, &ti.rect)) button = b;
    }
    ASSERT_GE(button, 0) << "tool " << i << " covers no button";
    EXPECT_EQ(Narrow(text), texts[button]) << "button " << button + 1;
  }
}

// Log first shows or hides the output window, then brings the editor forward, so the
// editor ends up in front in both cases.
TEST_F(ToolbarTest, LogBringsTheEditorForwardAfterTheOutputWindow) {
  Start();
  toolbar->state.settings.editorTitle.Set("Sublime Text");
  HWND editor = CreateWindowExW(0, L"STATIC", L"D:\\work\\main.lua - Sublime Text",
                                WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 300, 200, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(editor, nullptr);
  HWND other =
      CreateWindowExW(0, L"STATIC", L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 150, 150,
                      300, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  SetForegroundWindow(other);
  testsupport::PumpFor(100);
  ClickAt(Centre(3));  // shows the new output window
  testsupport::PumpFor(200);
  ASSERT_TRUE(OutputWindowHandle() && IsWindowVisible(OutputWindowHandle()));
  EXPECT_EQ(GetForegroundWindow(), editor);
  SetForegroundWindow(other);
  testsupport::PumpFor(100);
  ClickAt(Centre(3));  // hides it
  testsupport::PumpFor(200);
  EXPECT_FALSE(IsWindowVisible(OutputWindowHandle()));
  EXPECT_EQ(GetForegroundWindow(), editor);
  DestroyWindow(OutputWindowHandle());
  DestroyWindow(other);
  DestroyWindow(editor);
  testsupport::PumpFor(100);
}

TEST_F(ToolbarTest, ButtonStatesFromAWorkerThread) {
  Start();
  RecordCommands();
  std::thread worker([&] {
    toolbar->ui.SetButtonDisabled(ToolbarButton::kStop, false);
    toolbar->ui.SetButtonDisabled(ToolbarButton::kRun, true);
  });
  worker.join();
  Pump();
  EXPECT_TRUE(ButtonDisabled(toolbar->buttons[0]));
  EXPECT_FALSE(ButtonDisabled(toolbar->buttons[1]));
  ClickAt(Centre(1));
  ClickAt(Centre(2));
  EXPECT_EQ(gCalls, (std::vector<int>{2}));
}

std::string BoxText() {
  HWND box = OutputBoxHandle();
  std::wstring w(static_cast<std::size_t>(GetWindowTextLengthW(box)) + 1, L'\0');
  w.resize(static_cast<std::size_t>(GetWindowTextW(box, w.data(), static_cast<int>(w.size()))));
  return Narrow(w);
}

TEST_F(ToolbarTest, RunShowsTheOutputWindowCleanWithTheDeviceCaptionAndLogToggles) {
  Start();
  toolbar->AddStartupNote("start-up note");
  toolbar->state.settings.deviceIp.Set("192.168.1.23");
  ClickAt(Centre(3));  // Log: the window appears, with the note kept for it
  ASSERT_TRUE(testsupport::PumpUntil(
      [] { return OutputWindowHandle() && IsWindowVisible(OutputWindowHandle()); }));
  testsupport::PumpFor(200);
  EXPECT_NE(BoxText().find("start-up note"), std::string::npos) << BoxText();
  // A new window names the phone of the settings, before any Run.
  EXPECT_EQ(testsupport::WindowTitle(OutputWindowHandle()),
            "输出窗口" + std::string(32, ' ') + "当前IP:192.168.1.23");
  OutputLog("an earlier line");
  // Run's worker finds no script (no editor, none saved) and says so after the clearing.
  ClickAt(Centre(1));
  ASSERT_TRUE(testsupport::PumpUntil(
      [] { return BoxText().find("an earlier line") == std::string::npos; }));
  testsupport::PumpFor(500);
  EXPECT_EQ(testsupport::WindowTitle(OutputWindowHandle()),
            "输出窗口" + std::string(32, ' ') + "设备IP:192.168.1.23");
  EXPECT_EQ(BoxText().find("start-up note"), std::string::npos) << "shown once only";
  ClickAt(Centre(3));  // Log hides a visible window
  testsupport::PumpFor(200);
  EXPECT_FALSE(IsWindowVisible(OutputWindowHandle()));
  ClickAt(Centre(3));  // and shows it again
  testsupport::PumpFor(200);
  EXPECT_TRUE(IsWindowVisible(OutputWindowHandle()));
  DestroyWindow(OutputWindowHandle());
  testsupport::PumpFor(100);
}

// A saved group: the caption names the first phone and the count, and the key's garbage is
// one warning line when the output window first opens.
TEST_F(ToolbarTest, RunCaptionNamesTheGroupAndTheGroupKeyWarnsOnce) {
  ToolbarOptions o = QuietOptions();
  const std::string ini = o.programDir + "\\" + kSettingsFileName;
  WriteIniString(ini, kSettingsSection, "设备", "10.0.0.2");
  WriteIniString(ini, kSettingsSection, "设备组", "10.0.0.2,10.0.0.3,phone,10.0.0.4");
  Start(std::move(o));
  EXPECT_EQ(toolbar->group.Addresses(),
            (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.4"}));
  ClickAt(Centre(1));  // Run: no script is found, so nothing goes to the phones
  ASSERT_TRUE(testsupport::PumpUntil([] {
    return OutputWindowHandle() && BoxText().find("获取不到脚本文件路径") != std::string::npos;
  })) << BoxText();
  EXPECT_EQ(testsupport::WindowTitle(OutputWindowHandle()),
            "输出窗口" + std::string(32, ' ') + "设备IP:10.0.0.2 等3台");
  const std::string text = BoxText();
  const std::size_t warning = text.find("]设备组中1项不是IPv4地址,已忽略");
  EXPECT_NE(warning, std::string::npos) << text;
  EXPECT_EQ(text.find("设备组中", warning + 2), std::string::npos) << "one warning only";
  DestroyWindow(OutputWindowHandle());
  testsupport::PumpFor(100);
}

// Stop shows the output window (made anew here) before its worker asks the phone; with no
// phone chosen the answer is a line there, and the pair goes back to idle.
TEST_F(ToolbarTest, StopShowsTheOutputWindowAndEndsIdle) {
  Start();
  toolbar->ui.SetButtonDisabled(ToolbarButton::kRun, true);
  toolbar->ui.SetButtonDisabled(ToolbarButton::kStop, false);
  ASSERT_EQ(OutputWindowHandle(), nullptr);
  ClickAt(Centre(2));
  ASSERT_TRUE(OutputWindowHandle() && IsWindowVisible(OutputWindowHandle()));
  ASSERT_TRUE(testsupport::PumpUntil([] { return !BoxText().empty(); })) << "no line from Stop";
  ASSERT_TRUE(testsupport::PumpUntil([&] { return ButtonDisabled(toolbar->buttons[1]); }));
  EXPECT_FALSE(ButtonDisabled(toolbar->buttons[0]));
  DestroyWindow(OutputWindowHandle());
  testsupport::PumpFor(100);
}

TEST_F(ToolbarTest, ExitDestroysTheToolbarAndShutsDown) {
  Start();
  // A run followed without a loop that runs: nothing to wait for.
  toolbar->session.LoopEnded(toolbar->session.RunStarted(toolbar->ui));
  ClickAt(Centre(6));
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(toolbar->session.Following());
  EXPECT_EQ(toolbar->window, nullptr);
}

TEST_F(ToolbarTest, ShutdownWaitsUntilThePollingMonitorHasLeft) {
  Start();
  // A stand-in monitor that, like the real one, keeps writing lines and flipping buttons
  // (both only post to this thread) and leaves its loop a while after the flag drops.
  RunSession& session = toolbar->session;
  const RunSession::Loop loop = session.RunStarted(toolbar->ui);
  std::atomic<bool> left{false};
  std::thread monitor([&] {
    while (session.LoopGoesOn(loop)) {
      toolbar->ui.SetButtonDisabled(ToolbarButton::kRun, true);
      toolbar->ui.SetButtonDisabled(ToolbarButton::kStop, false);
      toolbar->ui.OutputLog("polling");
      Sleep(20);
    }
    Sleep(400);  // its last question to the phone
    left = true;
    session.LoopEnded(loop);
  });
  auto started = std::chrono::steady_clock::now();
  DestroyWindow(window);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(left.load()) << "shutdown returned while the monitor still ran";
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  monitor.join();
}

TEST_F(ToolbarTest, ShutdownWaitIsBounded) {
  ToolbarOptions o = QuietOptions();
  o.shutdownWaitLimitMs = 300;
  Start(std::move(o));
  // A monitor that never comes back.
  const RunSession::Loop loop = toolbar->session.RunStarted(toolbar->ui);
  auto started = std::chrono::steady_clock::now();
  DestroyWindow(window);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  toolbar->session.LoopEnded(loop);
}

// A worker that waits on the user in a dialog (a warning, the script dialog) must not hold
// the exit: the dialog is closed and the worker joined.
TEST_F(ToolbarTest, ExitClosesTheWorkersDialogsAndJoinsThem) {
  const struct {
    const char* name;
    const wchar_t* title;
    void (*open)(Toolbar&);
  } cases[] = {
      {"warning", L"提示",
       [](Toolbar& t) { t.app.Threads().StartWorker([&t] { t.ui.ShowWarning("上传失败"); }); }},
      {"script dialog", L"选择脚本文件", [](Toolbar& t) { t.commands[3](t); }},
  };
  for (const auto& c : cases) {
    Start();
    c.open(*toolbar);
    HWND dialog = nullptr;
    testsupport::PumpUntil([&] { return (dialog = FindWindowW(L"#32770", c.title)) != nullptr; },
                           10000);
    ASSERT_NE(dialog, nullptr) << c.name;
    const auto started = std::chrono::steady_clock::now();
    DestroyWindow(window);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
    EXPECT_EQ(toolbar->app.Threads().Count(), 0u) << c.name;
    EXPECT_FALSE(IsWindow(dialog)) << c.name;
    // Closing has begun: a dialog a worker would open now is not shown at all.
    EXPECT_FALSE(toolbar->dialogs.Enter()) << c.name;
    toolbar.reset();
  }
}

TEST_F(ToolbarTest, TwoAddressesAreChosenBeforeTheButtonsExist) {
  struct Case {
    std::vector<std::string> ips;
    std::string chosen;  // what the window returns
    bool windowShown;
    std::string localIp;
    bool noted;  // the output window says which address was taken
  };
  const Case cases[] = {
      {{}, "", false, "", false},
      {{"192.168.1.5"}, "", false, "192.168.1.5", false},
      {{"192.168.1.5", "10.0.0.2"}, "10.0.0.2", true, "10.0.0.2", false},
      // Closed without a choice: the first address, so that discovery and logging work.
      {{"192.168.1.5", "10.0.0.2"}, "", true, "192.168.1.5", true},
  };
  for (const Case& c : cases) {
    bool shown = false;
    bool buttonsExisted = false;
    ToolbarOptions o = QuietOptions();
    o.localIps = [&] { return c.ips; };
    Toolbar* self = nullptr;
    o.chooseLocalIp = [&](HWND owner) {
      shown = true;
      buttonsExisted = self->host.Window() != nullptr || ButtonRect(self->buttons[0]).right != 0;
      EXPECT_EQ(owner, self->window);
      return c.chosen;
    };
    Toolbar t(std::move(o));
    self = &t;
    ASSERT_NE(CreateToolbarWindow(t), nullptr);
    EXPECT_EQ(shown, c.windowShown);
    EXPECT_FALSE(buttonsExisted);
    EXPECT_EQ(t.state.localIp.Get(), c.localIp);
    // Start-up has no output window yet: the line waits for its first opening.
    ShowOutputWindow(true);
    ClearLog();
    t.FlushStartupNotes();
    testsupport::PumpUntil([] { return !OutputLogText().empty(); }, 500);
    const bool noted =
        OutputLogText().find("未选择本机IP，已使用 " + c.localIp) != std::string::npos;
    EXPECT_EQ(noted, c.noted) << OutputLogText();
  }
}

// Under per-monitor DPI every figure is a 96-DPI one scaled: at 144 DPI the bar is 398 x 78
// and button 1 sits at (36, 12), 56 x 60.
TEST_F(ToolbarTest, MovedToA144DpiMonitorTheToolbarScalesItsFigures) {
  Start();
  RECT was;
  GetWindowRect(window, &was);
  RECT suggested{was.left, was.top, was.left + 398, was.top + 78};  // what the system offers
  SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  RECT r;
  GetWindowRect(window, &r);
  EXPECT_EQ(r.right - r.left, 398);
  EXPECT_EQ(r.bottom - r.top, 78);
  const int lefts[] = {36, 90, 144, 198, 252, 306};
  for (int i = 0; i < 6; ++i) {
    RECT b = ButtonRect(toolbar->buttons[static_cast<std::size_t>(i)]);
    EXPECT_EQ(b.left, lefts[i]) << "button " << i + 1;
    EXPECT_EQ(b.top, 12);
    EXPECT_EQ(b.right - b.left, 56);
    EXPECT_EQ(b.bottom - b.top, 60);
  }
}

class ToolbarHotkeyTest : public ToolbarTest {
 protected:
  // A hotkey some other program holds already.
  void SetUp() override {
    taken =
        CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_TRUE(RegisterHotKey(taken, 1, MOD_CONTROL | MOD_ALT | MOD_SHIFT, VK_F11));
  }
  void TearDown() override {
    UnregisterHotKey(taken, 1);
    DestroyWindow(taken);
    ToolbarTest::TearDown();
  }
  void StartWith(const std::string& run, const std::string& stop) {
    ToolbarOptions o = QuietOptions();
    const std::string ini = o.programDir + "\\" + kSettingsFileName;
    WriteIniString(ini, kSettingsSection, "运行热键", run);
    WriteIniString(ini, kSettingsSection, "停止热键", stop);
    Start(std::move(o));
  }
  std::wstring Tip(int button) {
    HWND tips = nullptr;
    for (HWND w = FindWindowExW(nullptr, nullptr, TOOLTIPS_CLASSW, nullptr); w && !tips;
         w = FindWindowExW(nullptr, w, TOOLTIPS_CLASSW, nullptr)) {
      if (GetWindow(w, GW_OWNER) == window) tips = w;
    }
    wchar_t text[80] = {};
    TTTOOLINFOW ti{};
    ti.cbSize = TTTOOLINFOW_V2_SIZE;
    ti.hwnd = window;
    ti.uId = static_cast<UINT_PTR>(button);  // the kit numbers its tools by button
    ti.lpszText = text;
    if (tips) SendMessageW(tips, TTM_GETTEXTW, 80, reinterpret_cast<LPARAM>(&ti));
    return text;
  }
  std::string Notes() {
    ShowOutputWindow(true);
    ClearLog();
    toolbar->FlushStartupNotes();
    testsupport::PumpUntil([] { return !OutputLogText().empty(); }, 500);
    return OutputLogText();
  }
  HWND taken = nullptr;
};

TEST_F(ToolbarHotkeyTest, SetHotkeysAreNamedInTheTipsAndOneThatIsTakenGivesOneLine) {
  StartWith("Ctrl+Alt+Shift+F11", " Ctrl+Shift+F12 ");
  EXPECT_EQ(Tip(1), L"运行") << "a hotkey that could not be registered is not shown";
  EXPECT_EQ(Tip(2), L"停止 (Ctrl+Shift+F12)");
  std::string notes = Notes();
  EXPECT_NE(notes.find("运行热键 Ctrl+Alt+Shift+F11 无法注册"), std::string::npos) << notes;
  EXPECT_EQ(notes.find("停止热键"), std::string::npos) << notes;
  // Registered: no other may take it while the toolbar lives.
  EXPECT_FALSE(RegisterHotKey(taken, 2, MOD_CONTROL | MOD_SHIFT, VK_F12));
}

TEST_F(ToolbarHotkeyTest, TextsThatAreNoHotkeyGiveOneLineEachAndNoneByDefault) {
  StartWith("Ctrl+Alt+", "");
  EXPECT_EQ(Tip(1), L"运行");
  EXPECT_EQ(Tip(2), L"停止");
  std::string notes = Notes();
  EXPECT_NE(notes.find("运行热键 Ctrl+Alt+ 无法识别"), std::string::npos) << notes;
  EXPECT_EQ(notes.find("停止热键"), std::string::npos) << "an empty key is no hotkey";
}

// One hotkey written for both buttons is the user's slip, not another program's: Run keeps
// it, and the line says that Stop's was given twice.
TEST_F(ToolbarHotkeyTest, OneHotkeyForRunAndStopIsReportedAsGivenTwice) {
  StartWith("Ctrl+Shift+F12", "shift + ctrl + f12");
  EXPECT_EQ(Tip(1), L"运行 (Ctrl+Shift+F12)");
  EXPECT_EQ(Tip(2), L"停止");
  std::string notes = Notes();
  EXPECT_NE(notes.find("停止热键 shift + ctrl + f12 与运行热键相同"), std::string::npos) << notes;
  EXPECT_EQ(notes.find("占用"), std::string::npos) << notes;
}

// A hotkey does what a click would, and nothing where a click could do nothing.
TEST_F(ToolbarHotkeyTest, HotkeyRunsItsButtonsCommandOnlyWhileTheButtonIsEnabled) {
  StartWith("Ctrl+Alt+F9", "Ctrl+Alt+F10");
  RecordCommands();
  SendMessageW(window, WM_HOTKEY, 2, 0);  // Stop is disabled after start-up
  SendMessageW(window, WM_HOTKEY, 1, 0);
  EXPECT_EQ(gCalls, (std::vector<int>{1}));
  EnableWindow(window, FALSE);  // a modal window is open
  SendMessageW(window, WM_HOTKEY, 1, 0);
  EnableWindow(window, TRUE);
  SetButtonDisabled(toolbar->buttons[0], true);
  SetButtonDisabled(toolbar->buttons[1], false);
  SendMessageW(window, WM_HOTKEY, 1, 0);
  SendMessageW(window, WM_HOTKEY, 2, 0);
  EXPECT_EQ(gCalls, (std::vector<int>{1, 2}));
}

// Rerun's hotkey starts a Rerun (here: no script, so Run's own line), and the settings
// window's change moves it to the new keys.
TEST_F(ToolbarHotkeyTest, RerunHotkeyRunsAndMovesWithTheSettings) {
  ToolbarOptions o = QuietOptions();
  WriteIniString(o.programDir + "\\" + kSettingsFileName, kSettingsSection, "重新运行热键",
                 "Ctrl+Alt+F8");
  Start(std::move(o));
  EXPECT_FALSE(RegisterHotKey(taken, 3, MOD_CONTROL | MOD_ALT, VK_F8)) << "held by the toolbar";
  const std::string noScript = "获取不到脚本文件路径,请手动选择";
  ShowOutputWindow(true);
  ClearLog();
  EnableWindow(window, FALSE);  // a modal window is open: nothing
  SendMessageW(window, WM_HOTKEY, kRerunHotkeyId, 0);
  testsupport::PumpFor(300);
  EXPECT_EQ(OutputLogText().find(noScript), std::string::npos);
  EnableWindow(window, TRUE);
  SendMessageW(window, WM_HOTKEY, kRerunHotkeyId, 0);
  EXPECT_TRUE(testsupport::PumpUntil(
      [] { return OutputLogText().find("获取不到脚本文件路径,请手动选择") != std::string::npos; }));
  toolbar->state.settings.rerunHotkey = "Ctrl+Alt+F7";
  RegisterToolbarHotkeys(*toolbar);
  EXPECT_TRUE(RegisterHotKey(taken, 3, MOD_CONTROL | MOD_ALT, VK_F8)) << "the old one let go";
  EXPECT_FALSE(RegisterHotKey(taken, 4, MOD_CONTROL | MOD_ALT, VK_F7));
  UnregisterHotKey(taken, 3);
}

// A window owned by the always-on-top toolbar is always on top with it; the device window
// gets a stand-in owner that is not, and the toolbar is disabled meanwhile all the same.
TEST_F(ToolbarTest, StandInOwnerIsNotOnTopAndHoldsTheToolbarDisabled) {
  Start();
  HWND direct = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"owned", WS_POPUP | WS_CAPTION, 0, 0,
                                100, 100, window, nullptr, nullptr, nullptr);
  EXPECT_NE(GetWindowLongPtrW(direct, GWL_EXSTYLE) & WS_EX_TOPMOST, 0) << "why the stand-in";
  DestroyWindow(direct);
  {
    StandInOwner owner(window);
    ASSERT_NE(owner.get(), nullptr);
    EXPECT_FALSE(IsWindowEnabled(window));
    EXPECT_EQ(GetWindowLongPtrW(owner.get(), GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    HWND owned = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"owned", WS_POPUP | WS_CAPTION, 0, 0,
                                 100, 100, owner.get(), nullptr, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    SetWindowPos(owned, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    EXPECT_EQ(GetWindowLongPtrW(owned, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    EXPECT_EQ(MonitorFromWindow(owner.get(), MONITOR_DEFAULTTONULL),
              MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST))
        << "the stand-in lies on the toolbar's monitor";
    DestroyWindow(owned);
  }
  EXPECT_TRUE(IsWindowEnabled(window));
}

}  // namespace
