// zorulua.exe: the toolbar process. No arguments, no environment.
#include <windows.h>

#include "app/app_state.h"
#include "app/settings.h"
#include "controls/image_button_kit.h"
#include "platform/single_instance.h"
#include "toolbar_window.h"
#include "platform/ui_task.h"
#include "base/file_io.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace zorulua;
  // One toolbar per settings file: a second start for the same one brings the running
  // toolbar forward instead of stacking an invisible twin on it that shares the file.
  const std::uintptr_t key =
      InstanceKey(ProgramDirectory() + "\\" + std::string(kSettingsFileName));
  if (!ClaimInstance(key)) {
    BringRunningToolbarForward(key, 5000);
    return 0;
  }

  // Both live until the process ends: detached workers may still be reading them while it
  // does, so neither is ever destroyed.
  auto* state = new AppState;
  ToolbarOptions options;
  options.instanceKey = key;
  auto* toolbar = new Toolbar(*state, std::move(options));

  KitStartup();
  InitUiTasks();
  if (!CreateToolbarWindow(*toolbar)) ExitProcess(1);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The toolbar's shutdown has waited for the monitor; ending here stops every other
  // thread before anything is torn down.
  ExitProcess(0);
}
