#include "toolbar_menu.h"

#include "app/worker.h"
#include "base/file_io.h"
#include "device_window.h"
#include "editor_activation.h"
#include "output_window.h"
#include "phone/phone_group.h"
#include "platform/handles.h"
#include "platform/modal_loop.h"
#include "platform/screen.h"
#include "platform/shell_calls.h"
#include "platform/wide.h"
#include "settings_window.h"
#include "zorulua_version.h"

namespace zorulua {
namespace {

// The folder of the script Run would take now, without bringing the editor forward: the
// one the editor's title names, else the saved script, else the script folder.
std::string ScriptFolder(AppState& state) {
  const std::string path = PeekEditorScript(state).path;
  const std::size_t slash = path.find_last_of("\\/");
  if (slash != std::string::npos && DirectoryExists(path.substr(0, slash)))
    return path.substr(0, slash);
  const std::string dir = state.settings.scriptDir.Get();
  return DirectoryExists(dir) ? dir : state.programDir;
}

void OpenScriptFolder(Toolbar& t) {
  const std::wstring folder = Widen(ScriptFolder(t.state));
  // The shell may take a while to open a window: never on the UI thread.
  t.app.Threads().StartWorker([folder] { OpenWithShell(folder); });
}

void ShowAbout(Toolbar& t) {
  StandInOwner owner(t.window);
  const std::wstring text =
      Widen(std::string("zorulua ") + ZORULUA_VERSION_TEXT +
            "\n\n脚本编辑工具条:把编辑器中的 Lua 脚本发到手机上运行,脚本的日志回到输出窗口。\n\n"
            "设置文件: " +
            t.state.settings.iniPath);
  MessageBoxW(owner.get(), text.c_str(), L"关于", MB_OK | MB_ICONINFORMATION);
}

void ShowSettings(Toolbar& t) {
  StandInOwner owner(t.window);
  SettingsWindowHooks hooks;
  hooks.chooseDevice = [&t](HWND over) {
    RunDeviceWindowModal(over, t.state, t.session, t.ui, &t.group);
  };
  hooks.applied = [&t](const std::vector<SettingKey>&) {
    RegisterToolbarHotkeys(t);
    t.FlushStartupNotes();  // a hotkey another program holds says so
  };
  hooks.notice = [&t](const std::string& line) { t.ui.Notice(line); };
  RunSettingsWindowModal(owner.get(), t.state, hooks);
}

}  // namespace

void RerunCommand(Toolbar& t) {
  ShowOutputWindow(true);
  SetOutputCaption("设备IP:", GroupCaption(t.group.Addresses()));
  ClearLog();
  SetOutputPhoneTags(t.group.Tags());
  t.FlushStartupNotes();
  t.app.Threads().StartWorker([&t] { t.group.Rerun(t.state, t.options.channel); });
}

void RunToolbarMenuItem(Toolbar& t, UINT item) {
  switch (item) {
    case kMenuRerun:
      RerunCommand(t);
      break;
    case kMenuSettings:
      ShowSettings(t);
      break;
    case kMenuOpenFolder:
      OpenScriptFolder(t);
      break;
    case kMenuAbout:
      ShowAbout(t);
      break;
  }
}

void ShowToolbarMenu(Toolbar& t, POINT screen) {
  if (!IsWindowEnabled(t.window)) return;  // a modal window of ours is open
  if (screen.x == -1 && screen.y == -1) {
    RECT r;
    GetWindowRect(t.window, &r);
    screen = POINT{r.left, r.bottom};
  }
  UniqueMenu menu(CreatePopupMenu());
  if (!menu) return;
  AppendMenuW(menu.get(), MF_STRING, kMenuRerun, L"重新运行(&R)");
  AppendMenuW(menu.get(), MF_STRING, kMenuSettings, L"设置(&S)…");
  AppendMenuW(menu.get(), MF_STRING, kMenuOpenFolder, L"打开脚本所在文件夹(&O)");
  AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu.get(), MF_STRING, kMenuAbout, L"关于(&A)");
  // The bar must be the foreground window, or the menu would not close on a click elsewhere.
  SetForegroundWindow(t.window);
  const UINT item =
      static_cast<UINT>(TrackPopupMenu(menu.get(), TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY,
                                       screen.x, screen.y, 0, t.window, nullptr));
  PostMessageW(t.window, WM_NULL, 0, 0);
  RunToolbarMenuItem(t, item);
}

}  // namespace zorulua
