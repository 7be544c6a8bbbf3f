#include "toolbar_window.h"

#include <windowsx.h>

#include <chrono>
#include <system_error>

#include "app/settings.h"
#include "phone/device_request.h"
#include "phone/packaging.h"
#include "phone/run_state_monitor.h"
#include "net/local_ip.h"
#include "base/file_io.h"
#include "platform/app_messages.h"
#include "platform/handles.h"
#include "hotkeys.h"
#include "local_ip_window.h"
#include "local_ips_ahead.h"
#include "toolbar_menu.h"
#include "output_window.h"
#include "platform/program_icon.h"
#include "platform/resource_ids.h"
#include "platform/screen.h"
#include "platform/single_instance.h"
#include "platform/window_state.h"

namespace zorulua {
namespace {

constexpr int kRunHotkeyId = static_cast<int>(ToolbarButton::kRun);
constexpr int kStopHotkeyId = static_cast<int>(ToolbarButton::kStop);

// A hotkey does what a click on its button does, and only when a click could; Rerun's what
// its menu item does, whenever the bar takes input.
void OnHotkey(Toolbar& t, int id) {
  if (id == kRerunHotkeyId) {
    if (IsWindowEnabled(t.window)) RerunCommand(t);
    return;
  }
  if (id != kRunHotkeyId && id != kStopHotkeyId) return;
  const std::size_t i = ButtonIndex(static_cast<ToolbarButton>(id));
  if (!IsWindowEnabled(t.window) || ButtonDisabled(t.buttons[i])) return;
  if (ToolbarCommandRoutine run = t.commands[i]) run(t);
}

LRESULT CALLBACK ToolbarProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Toolbar* toolbar = WindowStateOf<Toolbar>(hwnd, msg, lp);
  if (!toolbar) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_NCCREATE:
      toolbar->window = hwnd;
      // A second start for the same settings file finds this toolbar by it.
      if (toolbar->options.instanceKey)
        SetPropW(hwnd, kInstanceProp, reinterpret_cast<HANDLE>(toolbar->options.instanceKey));
      break;
    case WM_CREATE:
      ToolbarStartup(*toolbar);
      return 0;
    case kToolbarShownMessage:
      ToolbarStartupAfterShow(*toolbar);
      return 0;
    case WM_HOTKEY:
      OnHotkey(*toolbar, static_cast<int>(wp));
      return 0;
    case WM_CONTEXTMENU:
      ShowToolbarMenu(*toolbar, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
      return 0;
    case WM_DISPLAYCHANGE:
      // A toolbar left beyond the screen's new edge could not be dragged back.
      KeepInsideWorkArea(hwnd, -ScaleForDpi(kToolbarTop, WindowDpi(hwnd)));
      break;
    case WM_DESTROY:
      ToolbarShutdown(*toolbar);
      return 0;
    case WM_NCDESTROY:
      RemovePropW(hwnd, kInstanceProp);
      ForgetWindowState(hwnd);
      toolbar->window = nullptr;
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

Picture Embedded(int id) { return Picture::FromResource(GetModuleHandleW(nullptr), id); }

// The hotkeys given so far at one registration, each with its key's name.
using GivenHotkeys = std::vector<std::pair<Hotkey, const char*>>;

// Registers the hotkey of one button; the tooltip names it. A text that is no hotkey, one
// that an earlier key of `given` already names, or one another program holds, gives one line
// for the output window.
std::wstring RegisterButtonHotkey(Toolbar& t, int id, const char* key, const std::string& text,
                                  const wchar_t* tooltip, GivenHotkeys& given) {
  std::string shown = text;
  while (!shown.empty() && (shown.back() == ' ' || shown.back() == '\t')) shown.pop_back();
  while (!shown.empty() && (shown.front() == ' ' || shown.front() == '\t')) shown.erase(0, 1);
  if (shown.empty()) return tooltip;
  std::optional<Hotkey> hotkey = ParseHotkey(shown);
  if (!hotkey) {
    t.AddStartupNote(std::string(key) + " " + shown + " 无法识别,应写成如 Ctrl+Alt+R 的样子");
    return tooltip;
  }
  // The toolbar's own window holds it already: no other program is to blame.
  for (const auto& [earlier, earlierKey] : given) {
    if (earlier == *hotkey) {
      t.AddStartupNote(std::string(key) + " " + shown + " 与" + earlierKey + "相同,同一热键只用于" +
                       earlierKey);
      return tooltip;
    }
  }
  given.emplace_back(*hotkey, key);
  // MOD_NOREPEAT: a held key starts one Run, not one per key repeat.
  if (!RegisterHotKey(t.window, id, hotkey->modifiers | MOD_NOREPEAT, hotkey->key)) {
    t.AddStartupNote(std::string(key) + " " + shown + " 无法注册,可能已被其他程序占用");
    return tooltip;
  }
  return std::wstring(tooltip) + L" (" + Widen(shown) + L")";
}

}  // namespace

Toolbar::Toolbar(ToolbarOptions o)
    : options(std::move(o)),
      app(ui),
      state(app.State()),
      session(app.Lead()),
      group(app.Group()),
      ui(state, buttons, dialogs) {
  for (std::size_t i = 0; i < commands.size(); ++i) commands[i] = kToolbarCommands[i].run;
}

Toolbar::~Toolbar() {
  if (window && IsWindow(window)) DestroyWindow(window);
  // Joined before `ui`, the buttons and the output window go, which the workers use.
  EndWorkers(*this);
}

void Toolbar::AddStartupNote(const std::string& line) {
  std::lock_guard<std::mutex> lock(notesMutex_);
  notes_.push_back(line);
}

void Toolbar::FlushStartupNotes() {
  if (!OutputWindowHandle()) return;
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(notesMutex_);
    lines.swap(notes_);
  }
  for (const std::string& line : lines) OutputLog(line);
}

bool RegisterToolbarClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = ToolbarProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kToolbarClass;
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND CreateToolbarWindow(Toolbar& toolbar) {
  if (!RegisterToolbarClass()) return nullptr;
  // Centred on the primary screen at its DPI: 265 x 52 at 96 DPI, 398 x 78 at 144.
  const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
  const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
  const UINT dpi = PointDpi(POINT{screenWidth / 2, screenHeight / 2});
  const int width = ScaleForDpi(kToolbarWidth, dpi), height = ScaleForDpi(kToolbarHeight, dpi);
  const int left = (screenWidth - width) / 2;
  const int top = (screenHeight - height) / 2;
  // Layered from the start, as the kit makes its host: it then needs no new frame.
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED, kToolbarClass,
                              kToolbarCaption, WS_POPUP, left, top, width, height, nullptr, nullptr,
                              GetModuleHandleW(nullptr), &toolbar);
  if (!hwnd) return nullptr;
  if (toolbar.options.show) ShowWindow(hwnd, SW_SHOWNORMAL);
  return hwnd;
}

bool StartEditor(const std::string& editorPath, const std::string& programDir,
                 const std::string& arguments) {
  if (editorPath.empty()) return false;
  std::string file = editorPath;
  if (!FileExists(file)) {
    file = programDir + PathSeparator() + editorPath;
    if (!FileExists(file)) return false;
  }
  std::wstring path = Widen(file);
  std::wstring full(MAX_PATH, L'\0');
  DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n >= full.size()) {
    full.resize(n);
    n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  }
  if (n > 0 && n < full.size()) path.assign(full.data(), n);
  // The path names the program on its own and, quoted, is the whole command line: a path
  // with spaces such as "C:\Program Files\x.exe" can never start "C:\Program.exe".
  std::wstring commandLine = L"\"" + path + L"\"";
  if (!arguments.empty()) commandLine += L" " + Widen(arguments);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi))
    return false;
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  WaitForInputIdle(process.get(), 1000);
  return true;
}

void ToolbarStartup(Toolbar& t) {
  AppState& s = t.state;
  // The output window's first caption shows the phone's address from this record.
  SetOutputWindowState(&s);

  std::string dir = t.options.programDir.empty() ? ProgramDirectory() : t.options.programDir;

  // The PC's own address, which the phone posts its log lines to.
  std::vector<std::string> ips = t.options.localIps ? t.options.localIps() : TakeLocalIps();
  if (ips.size() >= 2) {
    // The saved phone, read ahead of the settings: the address on its subnet (or the one the
    // route to it leaves from) comes preselected, so Enter takes it.
    const std::string phone = ReadIniString(dir + PathSeparator() + kSettingsFileName,
                                            kSettingsSection, SettingName(SettingKey::kDevice), "");
    std::string chosen =
        t.options.chooseLocalIp
            ? t.options.chooseLocalIp(t.window)
            : RunLocalIpWindowModal(t.window, LocalAddressList(),
                                    phone.empty() ? std::string() : AddressFacing(phone));
    if (chosen.empty()) {
      // Closed without a choice: with no address, discovery finds nothing and no log line
      // ever arrives. The first one is the likeliest to work; the log says which it is.
      chosen = ips.front();
      t.AddStartupNote(std::string(kNoLocalIpChosenNote) + chosen);
    }
    s.localIp.Set(chosen);
  } else if (ips.size() == 1) {
    s.localIp.Set(ips.front());
  } else if (!t.options.localIps) {
    // No adapter listed (Wine in a network namespace now and then lists none): the address
    // the route to the saved phone leaves from, rather than none for the phone to post to.
    const std::string phone = ReadIniString(dir + PathSeparator() + kSettingsFileName,
                                            kSettingsSection, SettingName(SettingKey::kDevice), "");
    if (IsDottedIpv4(phone)) s.localIp.Set(RouteSourceAddress(phone));
  }

  const std::string groupWarning = t.app.LoadSettings(dir);
  if (!groupWarning.empty()) t.AddStartupNote(groupWarning);

  StartEditor(s.settings.editorPath.Get(), dir);

  AttachHost(t.host, t.window, Embedded(ZORULUA_PICTURE_BACKGROUND));
  for (std::size_t i = 0; i < kButtonCount; ++i) {
    const ButtonBox& box = kButtonBoxes[i];
    const ToolbarCommand& command = kToolbarCommands[i];
    ImageButton& button = t.buttons[i];
    CreateButton(button, t.window, box.left, box.top, box.width, box.height);
    SetButtonImage(button, Embedded(command.picture), 0, -5);
    if (command.number == ToolbarButton::kStop) SetButtonDisabled(button, true);
    SetButtonTooltip(button, command.tooltip);
  }
  // The steps that nothing shown waits for come once the window is shown; posted messages
  // come before any input, and this one before any hotkey's, so they are done before a
  // click or a hotkey can start a command.
  PostMessageW(t.window, kToolbarShownMessage, 0, 0);
  RegisterToolbarHotkeys(t);

  SetClickHandler(t.host,
                  [&t](HWND hostWindow, ControlId id, WPARAM wp, LPARAM lp, ControlKind kind) {
                    DispatchToolbarClick(t, hostWindow, id, wp, lp, kind);
                  });

  RECT r;
  GetWindowRect(t.window, &r);
  SetWindowPos(t.window, nullptr, r.left, ScaleForDpi(kToolbarTop, WindowDpi(t.window)), 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void ToolbarStartupAfterShow(Toolbar& t) {
  // Each costs 1-3 ms under Wine. The listener is needed only by a command's prelude; a tool
  // window shows its icon nowhere at once (no taskbar button, not in Alt+Tab).
  if (t.app.StartListener() == 0) t.AddStartupNote(kNoLogPortNote);
  SetProgramIcon(t.window);
  if (t.options.startupPoll) t.app.StartStartupPoll(t.options.channel);
}

void EndWorkers(Toolbar& t) {
  // A worker waiting on the user in a dialog could not be joined: its dialog goes first.
  t.dialogs.CloseAll();
  for (int i = 0; i < 100 && t.dialogs.Any(); ++i) {
    Sleep(20);
    t.dialogs.CloseAll();  // one that came up only now
  }
  t.app.Shutdown();
}

void RegisterToolbarHotkeys(Toolbar& t) {
  const AppSettings& s = t.state.settings;
  for (int id : {kRunHotkeyId, kStopHotkeyId, kRerunHotkeyId}) UnregisterHotKey(t.window, id);
  GivenHotkeys given;
  const std::wstring runTip = RegisterButtonHotkey(t, kRunHotkeyId, "运行热键", s.runHotkey,
                                                   kToolbarCommands[0].tooltip, given);
  const std::wstring stopTip = RegisterButtonHotkey(t, kStopHotkeyId, "停止热键", s.stopHotkey,
                                                    kToolbarCommands[1].tooltip, given);
  RegisterButtonHotkey(t, kRerunHotkeyId, "重新运行热键", s.rerunHotkey, L"", given);
  SetButtonTooltip(t.buttons[ButtonIndex(ToolbarButton::kRun)], runTip);
  SetButtonTooltip(t.buttons[ButtonIndex(ToolbarButton::kStop)], stopTip);
}

void ToolbarShutdown(Toolbar& t) {
  for (int id : {kRunHotkeyId, kStopHotkeyId, kRerunHotkeyId}) UnregisterHotKey(t.window, id);
  // The UI thread blocks here. Workers only post to it (output lines, button states), so
  // the monitor can always finish its poll and leave; the limit keeps a phone that never
  // answers from holding the exit for good.
  t.app.EndFollowing();
  t.app.WaitForMonitors(std::chrono::milliseconds(t.options.shutdownWaitLimitMs));
  // Then every other worker: each leaves with its command, a network call with its time-out.
  EndWorkers(t);
  if (t.options.quitOnDestroy) PostQuitMessage(0);
}

}  // namespace zorulua
