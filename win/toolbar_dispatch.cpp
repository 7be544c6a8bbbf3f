// What each toolbar button does, and on which thread.
#include "phone/run_state_monitor.h"
#include "phone/script_commands.h"
#include "device_window.h"
#include "platform/modal_loop.h"
#include "output_window.h"
#include "platform/resource_ids.h"
#include "script_dialog.h"
#include "toolbar_window.h"

namespace zorulua {
namespace {

void RunCommand(Toolbar& t) {
  ShowOutputWindow(true);
  SetOutputCaption("设备IP:", GroupCaption(t.group.Addresses()));
  ClearLog();
  SetOutputPhoneTags(t.group.Tags());
  t.FlushStartupNotes();
  t.app.Threads().StartWorker([&t] { t.group.Run(t.state, t.options.channel); });
}

void StopCommand(Toolbar& t) {
  ShowOutputWindow(true);
  SetOutputPhoneTags(t.group.Tags());
  t.FlushStartupNotes();
  t.app.Threads().StartWorker([&t] { t.group.Stop(t.options.channel); });
}

void LogCommand(Toolbar& t) {
  ShowOutputWindow(false);
  t.FlushStartupNotes();
  t.ui.ActivateEditor();  // brings the editor forward; the path is not needed here
}

void ScriptCommand(Toolbar& t) {
  t.app.Threads().StartWorker([&t] {
    WorkerDialogs::Scope dialog(t.dialogs);
    if (dialog.Shown()) SelectScriptFile(t.state, &t.ui);
  });
}

// The device window is not kept above other programs: owned by the always-on-top toolbar
// it would be, so a stand-in that is not always on top owns it.
void DeviceCommand(Toolbar& t) {
  StandInOwner owner(t.window);
  RunDeviceWindowModal(owner.get(), t.state, t.session, t.ui, &t.group);
}

void ExitCommand(Toolbar& t) { DestroyWindow(t.window); }

}  // namespace

const std::array<ToolbarCommand, kButtonCount> kToolbarCommands = {{
    {ToolbarButton::kRun, "Run", ZORULUA_PICTURE_RUN, L"运行", RunCommand},
    {ToolbarButton::kStop, "Stop", ZORULUA_PICTURE_STOP, L"停止", StopCommand},
    {ToolbarButton::kLog, "Log", ZORULUA_PICTURE_LOG, L"日志/编辑器", LogCommand},
    {ToolbarButton::kScript, "Script", ZORULUA_PICTURE_SCRIPT, L"选择脚本", ScriptCommand},
    {ToolbarButton::kDevice, "Device", ZORULUA_PICTURE_DEVICE, L"选择设备", DeviceCommand},
    {ToolbarButton::kExit, "Exit", ZORULUA_PICTURE_EXIT, L"退出", ExitCommand},
}};

void DispatchToolbarClick(Toolbar& toolbar, HWND, ControlId controlId, WPARAM, LPARAM,
                          ControlKind controlKind) {
  if (controlKind != ControlKind::kImageButton) return;
  for (std::size_t i = 0; i < kButtonCount; ++i) {
    if (controlId == ButtonId(toolbar.buttons[i])) {
      if (ToolbarCommandRoutine run = toolbar.commands[i]) run(toolbar);
      return;
    }
  }
}

}  // namespace zorulua
