#include "toolbar_window.h"

#include <chrono>

#include "app/settings.h"
#include "app/worker.h"
#include "device/packaging.h"
#include "device/run_state_monitor.h"
#include "discovery/local_ip.h"
#include "local_ip_window.h"
#include "output_window.h"
#include "resource_ids.h"

namespace zorulua {
namespace {

Toolbar* ToolbarOf(HWND hwnd) {
  return reinterpret_cast<Toolbar*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

LRESULT CALLBACK ToolbarProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* toolbar = static_cast<Toolbar*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(toolbar));
    toolbar->window = hwnd;
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  Toolbar* toolbar = ToolbarOf(hwnd);
  if (!toolbar) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_CREATE:
      ToolbarStartup(*toolbar);
      return 0;
    case WM_DESTROY:
      ToolbarShutdown(*toolbar);
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      toolbar->window = nullptr;
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

bool IsFile(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The folder of the running executable, without a trailing separator.
std::string ExecutableDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return ".";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  std::size_t slash = path.find_last_of(L"\\/");
  return Narrow(slash == std::wstring::npos ? L"." : path.substr(0, slash));
}

Picture Embedded(int id) { return Picture::FromResource(GetModuleHandleW(nullptr), id); }

}  // namespace

Toolbar::Toolbar(AppState& s, ToolbarOptions o)
    : state(s), options(std::move(o)), ui(s, buttons), session(s.settings.deviceIp) {
  for (std::size_t i = 0; i < commands.size(); ++i) commands[i] = kToolbarCommands[i].run;
}

Toolbar::~Toolbar() {
  if (window && IsWindow(window)) DestroyWindow(window);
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
  int left = (GetSystemMetrics(SM_CXSCREEN) - kToolbarWidth) / 2;
  int top = (GetSystemMetrics(SM_CYSCREEN) - kToolbarHeight) / 2;
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kToolbarClass, kToolbarCaption,
                              WS_POPUP, left, top, kToolbarWidth, kToolbarHeight, nullptr, nullptr,
                              GetModuleHandleW(nullptr), &toolbar);
  if (!hwnd) return nullptr;
  if (toolbar.options.show) ShowWindow(hwnd, SW_SHOWNORMAL);
  return hwnd;
}

bool StartEditor(const std::string& editorPath, const std::string& programDir,
                 const std::string& arguments) {
  if (editorPath.empty()) return false;
  std::wstring path = Widen(editorPath);
  if (!IsFile(path)) {
    path = Widen(programDir) + L"\\" + path;
    if (!IsFile(path)) return false;
  }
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
  WaitForInputIdle(pi.hProcess, 1000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

void ToolbarStartup(Toolbar& t) {
  AppState& s = t.state;
  // The output window's first caption shows the phone's address from this record.
  SetOutputWindowState(&s);

  // The PC's own address, which the phone posts its log lines to.
  std::vector<std::string> ips = t.options.localIps ? t.options.localIps() : LocalIpList();
  if (ips.size() >= 2) {
    std::string chosen = t.options.chooseLocalIp ? t.options.chooseLocalIp(t.window)
                                                 : RunLocalIpWindowModal(t.window);
    if (!chosen.empty()) s.localIp.Set(chosen);
  } else if (ips.size() == 1) {
    s.localIp.Set(ips.front());
  }

  std::string dir = t.options.programDir.empty() ? ExecutableDirectory() : t.options.programDir;
  s.programDir = dir;
  LoadSettings(s, dir);

  StartEditor(s.settings.editorPath, dir);

  // The run's end message is no log line: it ends the run at once, ahead of the next poll.
  t.listener = std::make_unique<LogListener>([&t](const LogPost& post) {
    if (post.path != kRunEndPath)
      OutputLog(post.text);
    else
      t.session.EndPosted(post.path, post.text, t.ui);
  });
  s.logPort = StartLogListenerOnDrawnPort(*t.listener);
  if (s.logPort == 0) t.AddStartupNote(kNoLogPortNote);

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

  SetClickHandler(t.host,
                  [&t](HWND hostWindow, ControlId id, WPARAM wp, LPARAM lp, ControlKind kind) {
                    DispatchToolbarClick(t, hostWindow, id, wp, lp, kind);
                  });

  RECT r;
  GetWindowRect(t.window, &r);
  SetWindowPos(t.window, nullptr, r.left, kToolbarTop, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);

  if (t.options.startupPoll)
    StartWorker([&t] { PollRunStateAtStartup(t.session, t.ui, t.options.channel); });
}

void ToolbarShutdown(Toolbar& t) {
  // The UI thread blocks here. Workers only post to it (output lines, button states), so
  // the monitor can always finish its poll and leave; the limit keeps a phone that never
  // answers from holding the exit for good.
  t.session.EndFollowing();
  t.session.WaitUntilLoopsEnded(std::chrono::milliseconds(t.options.shutdownWaitLimitMs));
  if (t.options.quitOnDestroy) PostQuitMessage(0);
}

}  // namespace zorulua
